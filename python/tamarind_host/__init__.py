"""Reference host for tamarind_py: runs planned commands on real databases."""
