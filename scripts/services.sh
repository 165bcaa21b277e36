#!/usr/bin/env bash
# Starts PostgreSQL and MariaDB when they are installed here but not answering.
set -u
if command -v pg_ctlcluster >/dev/null 2>&1 && ! pg_isready -h 127.0.0.1 -p 5432 -q 2>/dev/null; then
  for v in $(ls /etc/postgresql 2>/dev/null); do
    pg_ctlcluster --skip-systemctl-redirect "$v" main start || true
  done
fi
if [ -x /usr/sbin/mariadbd ] && ! mariadb-admin -h 127.0.0.1 -u root ping >/dev/null 2>&1; then
  start-stop-daemon --start --oknodo --background --exec /usr/sbin/mariadbd || true
fi
for _ in $(seq 1 30); do
  pg_ok=1; my_ok=1
  command -v pg_isready >/dev/null 2>&1 && ! pg_isready -h 127.0.0.1 -p 5432 -q && pg_ok=0
  command -v mariadb-admin >/dev/null 2>&1 && ! mariadb-admin -h 127.0.0.1 -u root ping >/dev/null 2>&1 && my_ok=0
  [ $pg_ok = 1 ] && [ $my_ok = 1 ] && break
  sleep 1
done
[ $pg_ok = 1 ] && [ $my_ok = 1 ] || echo "warning: a database did not come up" >&2
# Every run creates and drops thousands of tables. Where autovacuum is off, PostgreSQL's
# catalogs keep each dead row and every later DDL statement slows down with them.
if [ $pg_ok = 1 ] && command -v psql >/dev/null 2>&1; then
  psql -h 127.0.0.1 -U postgres -d test -qAtc "VACUUM pg_catalog.pg_attribute, \
    pg_catalog.pg_attrdef, pg_catalog.pg_class, pg_catalog.pg_constraint, pg_catalog.pg_depend, \
    pg_catalog.pg_index, pg_catalog.pg_namespace, pg_catalog.pg_type, pg_catalog.pg_trigger, \
    pg_catalog.pg_statistic, pg_catalog.pg_sequence" >/dev/null 2>&1 || true
fi
exit 0
