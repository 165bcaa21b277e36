/*
 * Splits query text into punctuation, identifier and reference tokens using a 256-entry class
 * table indexed by byte. lex checks the class of a token's first byte to drop it, emit it alone,
 * or read an identifier or reference as far as the continuation rules allow.
 */
#include "gql/lexer.h"

#include <array>
#include <cstdint>

namespace tamarind::gql {

namespace {

enum class CharClass : uint8_t {
  kSkip,    // white space, digits at a token start, and every byte of a non-ASCII character
  kPunct,   // ( ) { } , :
  kWord,    // ASCII letters and "_": start and continue both identifiers and references
  kDollar,  // starts and continues identifiers only
  kDigit,   // continues identifiers and references, starts nothing
  kDot,     // continues identifiers only
  kAt,      // starts a reference
};

constexpr std::array<CharClass, 256> make_classes() {
  std::array<CharClass, 256> t{};
  t.fill(CharClass::kSkip);
  for (unsigned char c : std::string_view("(){},:")) t[c] = CharClass::kPunct;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = CharClass::kWord;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = CharClass::kWord;
  t['_'] = CharClass::kWord;
  t['$'] = CharClass::kDollar;
  for (int c = '0'; c <= '9'; ++c) t[c] = CharClass::kDigit;
  t['.'] = CharClass::kDot;
  t['@'] = CharClass::kAt;
  return t;
}

// Built at compile time; any byte not set in make_classes stays kSkip.
constexpr std::array<CharClass, 256> kClasses = make_classes();

// The cast to unsigned char makes bytes above 127 index 128 to 255 rather than a negative
// position.
CharClass class_of(char c) {
  return kClasses[static_cast<unsigned char>(c)];
}

bool continues_id(char c) {
  CharClass k = class_of(c);
  return k == CharClass::kWord || k == CharClass::kDollar || k == CharClass::kDigit ||
         k == CharClass::kDot;
}

bool continues_ref(char c) {
  CharClass k = class_of(c);
  return k == CharClass::kWord || k == CharClass::kDigit;
}

}  // namespace

std::string_view kind_name(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::kPunct:
      return "p";
    case Token::Kind::kId:
      return "id";
    case Token::Kind::kRef:
      return "ref";
  }
  // Reached only for a value outside the three kinds.
  return "p";
}

// Example: "@x.y:1" gives ref "@x", since a dot does not continue a reference. The dot is then
// dropped, followed by id "y" and punct ":", and the leading digit 1 is dropped. A non-ASCII byte
// ends an identifier, so "ab" and "cd" around one become two ids.
std::vector<Token> lex(std::string_view text) {
  std::vector<Token> tokens;
  const size_t n = text.size();
  // The reserve guesses about one token per four bytes.
  tokens.reserve(n / 4 + 4);
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    switch (class_of(text[i])) {
      case CharClass::kSkip:
      case CharClass::kDigit:
      case CharClass::kDot:
        ++i;
        break;
      case CharClass::kPunct:
        tokens.push_back({Token::Kind::kPunct, std::string(1, text[i])});
        ++i;
        break;
      case CharClass::kWord:
      case CharClass::kDollar:
        for (++i; i < n && continues_id(text[i]); ++i) {
        }
        tokens.push_back({Token::Kind::kId, std::string(text.substr(start, i - start))});
        break;
      case CharClass::kAt:
        for (++i; i < n && continues_ref(text[i]); ++i) {
        }
        tokens.push_back({Token::Kind::kRef, std::string(text.substr(start, i - start))});
        break;
    }
  }
  return tokens;
}

}  // namespace tamarind::gql
