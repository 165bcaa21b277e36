import os

from hypothesis import HealthCheck, settings

# The normal test run: a short, fixed sequence of examples. scripts/fuzz.sh sets
# TAMARIND_FUZZ_EXAMPLES for long runs with fresh random seeds.
_examples = int(os.environ.get("TAMARIND_FUZZ_EXAMPLES", "0"))
_common = dict(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much, HealthCheck.large_base_example],
)
settings.register_profile("short", max_examples=25, derandomize=True, database=None,
                          print_blob=True, **_common)
settings.register_profile("long", max_examples=_examples or 1000, derandomize=False,
                          print_blob=True, **_common)
settings.load_profile("long" if _examples else "short")
