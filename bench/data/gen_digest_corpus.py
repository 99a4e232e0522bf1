#!/usr/bin/env python3
"""Writes digest_corpus.sql: PostgreSQL statements for the digester benchmark,
NUL-separated (statements may span lines and carry "--" comments).

The mix follows what the agent digests in practice: pgbench's transaction,
catalogue and statistics queries of monitoring tools, ORM-style DML with
placeholders, long IN lists and multi-row VALUES, DDL with dollar-quoted
bodies, and application comments carrying tags. Deterministic (fixed seed):
re-running it reproduces the committed file.

    python3 bench/data/gen_digest_corpus.py > bench/data/digest_corpus.sql
"""
import random
import sys

R = random.Random(20240611)

TABLES = ["users", "orders", "order_items", "products", "accounts", "sessions", "events_2023_07",
          "logs_p20240101", "invoices", "payments", "tmp_deadbeef01", "audit_log", "Customers",
          "line_items", "shipments", "inventory", "tenants", "api_keys", "subscriptions", "t1"]
COLS = ["id", "user_id", "created_at", "updated_at", "status", "amount", "email", "name", "price",
        "quantity", "tenant_id", "deleted_at", "total", "currency", "sku", "kind", "data", "score",
        "col1", "col_2", "hash_a1b2c3"]
APPS = ["web", "worker", "billing-api", "reports", "cron", "admin"]
CONTROLLERS = ["users", "orders", "checkout", "dashboard", "search"]


def ident(name):
    if R.random() < 0.15:
        return '"%s"' % name
    return name


def col():
    c = R.choice(COLS)
    if R.random() < 0.3:
        return "%s.%s" % (R.choice(["t", "u", "o", "a"]), c)
    return c


def lit():
    k = R.random()
    if k < 0.35:
        return str(R.randint(0, 10 ** R.randint(1, 9)))
    if k < 0.55:
        return "'%s'" % R.choice(["active", "pending", "it''s", "x@example.com", "2024-01-0%d" % R.randint(1, 9),
                                  "O'Brien".replace("'", "''"), "\\d+", "caf\u00e9"])
    if k < 0.65:
        return "%d.%02d" % (R.randint(0, 9999), R.randint(0, 99))
    if k < 0.75:
        return "$%d" % R.randint(1, 12)
    if k < 0.8:
        return R.choice(["NULL", "TRUE", "false", "now()", "CURRENT_DATE"])
    if k < 0.85:
        return "E'line\\n%d'" % R.randint(0, 99)
    if k < 0.9:
        return "'%s'::jsonb" % '{"a": %d}' % R.randint(0, 9)
    return "-%d" % R.randint(1, 999)


def cond():
    k = R.random()
    c = col()
    if k < 0.4:
        return "%s = %s" % (c, lit())
    if k < 0.5:
        return "%s IS %sNULL" % (c, R.choice(["", "NOT "]))
    if k < 0.6:
        return "%s IN (%s)" % (c, ", ".join(lit() for _ in range(R.randint(1, 8))))
    if k < 0.7:
        return "%s BETWEEN %s AND %s" % (c, lit(), lit())
    if k < 0.8:
        return "%s ILIKE '%%%s%%'" % (c, R.choice(["foo", "bar_", "x"]))
    if k < 0.85:
        return "%s LIKE 'a\\_%%' ESCAPE '\\'" % c
    if k < 0.9:
        return "%s = ANY(ARRAY[%s])" % (c, ",".join(str(R.randint(1, 99)) for _ in range(R.randint(1, 6))))
    return "%s >= %s AND %s < %s" % (c, lit(), c, lit())


def where():
    return " AND ".join(cond() for _ in range(R.randint(1, 4)))


def comment():
    k = R.random()
    if k < 0.3:
        return "/* app=%s controller=%s action=%s */ " % (R.choice(APPS), R.choice(CONTROLLERS),
                                                           R.choice(["index", "show", "create"]))
    if k < 0.45:
        return "/*application='%s',db_driver='psycopg',route='/api/v%d/items'*/ " % (R.choice(APPS), R.randint(1, 3))
    if k < 0.55:
        return "-- %s job %d\n" % (R.choice(APPS), R.randint(1, 999))
    if k < 0.6:
        return "/* request_id=%08x */\n" % R.getrandbits(32)
    return ""


def pgbench():
    aid, tid, bid, delta = R.randint(1, 100000), R.randint(1, 10), R.randint(1, 1), R.randint(-5000, 5000)
    return R.choice([
        "UPDATE pgbench_accounts SET abalance = abalance + %d WHERE aid = %d;" % (delta, aid),
        "SELECT abalance FROM pgbench_accounts WHERE aid = %d;" % aid,
        "UPDATE pgbench_tellers SET tbalance = tbalance + %d WHERE tid = %d;" % (delta, tid),
        "UPDATE pgbench_branches SET bbalance = bbalance + %d WHERE bid = %d;" % (delta, bid),
        "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (%d, %d, %d, %d, CURRENT_TIMESTAMP);"
        % (tid, bid, aid, delta),
        "UPDATE pgbench_accounts SET abalance = abalance + $1 WHERE aid = $2",
        "SELECT abalance FROM pgbench_accounts WHERE aid = $1",
        "BEGIN;", "END;",
        "select count(*) from pgbench_branches",
        "vacuum analyze pgbench_history",
    ])


CATALOG = [
    "SELECT datname, numbackends, xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, tup_fetched, "
    "tup_inserted, tup_updated, tup_deleted, conflicts, temp_files, temp_bytes, deadlocks FROM pg_stat_database",
    "SELECT checkpoints_timed, checkpoints_req, checkpoint_write_time, checkpoint_sync_time, buffers_checkpoint, "
    "buffers_clean, maxwritten_clean, buffers_backend, buffers_backend_fsync, buffers_alloc FROM pg_stat_bgwriter",
    "SELECT pid, usename, datname, application_name, client_addr, state, wait_event_type, wait_event, "
    "EXTRACT(EPOCH FROM (now() - query_start)) AS duration, query FROM pg_stat_activity "
    "WHERE state <> 'idle' AND pid <> pg_backend_pid() ORDER BY query_start LIMIT 100",
    "SELECT n.nspname, c.relname, pg_total_relation_size(c.oid) AS total, pg_indexes_size(c.oid) AS idx "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'm', 'p') "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY total DESC LIMIT 50",
    "SELECT queryid, calls, total_exec_time, rows, shared_blks_hit, shared_blks_read FROM pg_stat_statements "
    "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())",
    "SELECT mode, locktype, granted, count(*) FROM pg_locks GROUP BY mode, locktype, granted",
    "SELECT name, setting, unit, source FROM pg_settings WHERE name IN ('max_connections', 'shared_buffers', "
    "'work_mem', 'maintenance_work_mem', 'effective_cache_size')",
    "SELECT relname, age(relfrozenxid) AS xid_age FROM pg_class WHERE relkind = 'r' ORDER BY 2 DESC LIMIT 10",
    "SELECT extname, extversion FROM pg_extension",
    "SELECT pg_is_in_recovery(), pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn(), "
    "pg_last_xact_replay_timestamp()",
    "SELECT client_addr, state, sent_lsn, write_lsn, flush_lsn, replay_lsn, "
    "pg_wal_lsn_diff(sent_lsn, replay_lsn) AS lag FROM pg_stat_replication",
    "SELECT schemaname, relname, seq_scan, seq_tup_read, idx_scan, n_live_tup, n_dead_tup, "
    "last_autovacuum FROM pg_stat_user_tables WHERE n_dead_tup > 1000 ORDER BY n_dead_tup DESC",
    "SELECT table_name, column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'public' AND table_name = 'users' ORDER BY ordinal_position",
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
    "WHERE a.attrelid = 'public.orders'::regclass AND a.attnum > 0 AND NOT a.attisdropped",
    "SHOW server_version", "SHOW ALL", "SELECT version()", "SELECT 1",
    "SELECT pg_database_size(datname) FROM pg_database WHERE datistemplate = false",
    "SELECT /*qvopts=sampleexplain*/ count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'",
    "SELECT CASE WHEN pg_is_in_recovery() THEN 'replica' ELSE 'primary' END AS role",
    "SELECT c.oid::regclass, c.reltuples::bigint FROM pg_class c WHERE c.relname ~ '^events_[0-9]+$'",
]


def select_stmt():
    t = R.choice(TABLES)
    cols = "*" if R.random() < 0.3 else ", ".join(col() for _ in range(R.randint(1, 8)))
    s = "SELECT %s FROM %s" % (cols, ident(t))
    if R.random() < 0.4:
        t2 = R.choice(TABLES)
        s += " %s JOIN %s u ON u.%s = t.%s" % (R.choice(["", "LEFT", "INNER"]), ident(t2), R.choice(COLS),
                                               R.choice(COLS))
    if R.random() < 0.85:
        s += " WHERE " + where()
    if R.random() < 0.2:
        s += " AND %s IN (SELECT %s FROM %s WHERE %s)" % (col(), R.choice(COLS), R.choice(TABLES), cond())
    if R.random() < 0.2:
        s += " AND EXISTS (SELECT 1 FROM %s x WHERE x.id = t.id)" % R.choice(TABLES)
    if R.random() < 0.3:
        s += " ORDER BY %s %s" % (col(), R.choice(["ASC", "DESC", ""]))
    if R.random() < 0.4:
        s += " LIMIT %d" % R.randint(1, 1000)
    if R.random() < 0.15:
        s += " OFFSET %d" % R.randint(0, 10000)
    if R.random() < 0.05:
        s += " FOR UPDATE SKIP LOCKED"
    return s


def in_list():
    n = R.choice([10, 50, 100, 250, 500])
    vals = ", ".join(str(R.randint(1, 10 ** 7)) if R.random() < 0.7 else "'%x'" % R.getrandbits(48) for _ in range(n))
    return "SELECT * FROM %s WHERE %s IN (%s)" % (R.choice(TABLES), R.choice(COLS), vals)


def insert_stmt():
    t = R.choice(TABLES)
    cs = R.sample(COLS, R.randint(2, 7))
    rows = R.choice([1, 1, 1, 3, 10, 50])
    vals = ", ".join("(%s)" % ", ".join(lit() for _ in cs) for _ in range(rows))
    s = "INSERT INTO %s (%s) VALUES %s" % (ident(t), ", ".join(cs), vals)
    if R.random() < 0.3:
        s += " ON CONFLICT (%s) DO UPDATE SET %s = EXCLUDED.%s" % (cs[0], cs[1], cs[1])
    if R.random() < 0.3:
        s += " RETURNING id"
    return s


def update_stmt():
    t = R.choice(TABLES)
    sets = ", ".join("%s = %s" % (R.choice(COLS), lit()) for _ in range(R.randint(1, 5)))
    return "UPDATE %s SET %s WHERE %s" % (ident(t), sets, where())


def delete_stmt():
    return "DELETE FROM %s WHERE %s" % (ident(R.choice(TABLES)), where())


def cte_stmt():
    t = R.choice(TABLES)
    return ("WITH recent AS (SELECT %s, count(*) AS n FROM %s WHERE created_at > now() - interval '%d days' "
            "GROUP BY 1) SELECT r.*, row_number() OVER (PARTITION BY r.%s ORDER BY r.n DESC) FROM recent r "
            "WHERE r.n > %d" % (R.choice(COLS), t, R.randint(1, 90), R.choice(COLS), R.randint(1, 100)))


def json_stmt():
    return ("SELECT data->>'name', data->'tags' @> '[\"%s\"]'::jsonb FROM %s WHERE data #>> '{a,b}' = '%d' "
            "AND jsonb_array_length(data->'items') > %d" % (R.choice(["x", "y"]), R.choice(TABLES),
                                                            R.randint(0, 9), R.randint(0, 5)))


def ddl_stmt():
    t = R.choice(TABLES) + "_%d" % R.randint(1, 99)
    k = R.random()
    if k < 0.2:
        cols = ",\n  ".join("%s %s%s" % (c, R.choice(["bigint", "text", "timestamptz", "numeric(12,2)", "jsonb"]),
                                         R.choice(["", " NOT NULL", " DEFAULT 0", " DEFAULT now()"]))
                            for c in R.sample(COLS, R.randint(2, 8)))
        return "CREATE TABLE IF NOT EXISTS %s (\n  %s,\n  PRIMARY KEY (id)\n)" % (t, cols)
    if k < 0.35:
        return "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_%s_%s ON %s USING btree (%s) WHERE deleted_at IS NULL" % (
            t, R.choice(COLS), t, R.choice(COLS))
    if k < 0.5:
        return "ALTER TABLE %s ADD COLUMN %s text DEFAULT 'x', ALTER COLUMN %s SET NOT NULL" % (
            t, R.choice(COLS) + "_new", R.choice(COLS))
    if k < 0.7:
        tag = R.choice(["$$", "$fn$", "$body$"])
        return ("CREATE OR REPLACE FUNCTION bump_%d(p_id bigint) RETURNS void LANGUAGE plpgsql AS %s\n"
                "BEGIN\n  UPDATE %s SET updated_at = now() WHERE id = p_id; -- it's fine\n"
                "  RAISE NOTICE 'bumped %%', p_id;\nEND;\n%s" % (R.randint(1, 99), tag, t, tag))
    if k < 0.8:
        return "DO $$BEGIN PERFORM pg_sleep(%d); END$$" % R.randint(0, 3)
    if k < 0.9:
        return "COMMENT ON TABLE %s IS 'Holds %s; created %d'" % (t, R.choice(COLS), R.randint(2000, 2024))
    return "GRANT SELECT, INSERT ON %s TO role_%d" % (t, R.randint(1, 9))


def utility_stmt():
    return R.choice([
        "SET statement_timeout = %d" % R.randint(100, 100000),
        "SET LOCAL search_path TO app, public",
        "SHOW work_mem",
        "VACUUM (VERBOSE, ANALYZE) %s" % R.choice(TABLES),
        "ANALYZE %s" % R.choice(TABLES),
        "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + select_stmt(),
        "COPY %s (id, name) FROM STDIN WITH (FORMAT csv)" % R.choice(TABLES),
        "LISTEN channel_%d" % R.randint(1, 9),
        "NOTIFY jobs, '%d'" % R.randint(1, 999),
        "PREPARE q%d (int) AS SELECT * FROM users WHERE id = $1" % R.randint(1, 99),
        "EXECUTE q%d(%d)" % (R.randint(1, 99), R.randint(1, 9999)),
        "DEALLOCATE ALL",
        "SELECT pg_advisory_xact_lock(%d)" % R.getrandbits(40),
        "START_REPLICATION SLOT slot_%d LOGICAL 0/%X" % (R.randint(1, 9), R.getrandbits(28)),
        "COMMIT", "ROLLBACK", "BEGIN ISOLATION LEVEL REPEATABLE READ",
    ])


def multi_stmt():
    return "; ".join(R.choice([pgbench, select_stmt, update_stmt])().rstrip(";") for _ in range(R.randint(2, 4))) + ";"


GENERATORS = [
    (pgbench, 14), (select_stmt, 22), (in_list, 6), (insert_stmt, 10), (update_stmt, 8), (delete_stmt, 4),
    (cte_stmt, 4), (json_stmt, 3), (ddl_stmt, 7), (utility_stmt, 7), (multi_stmt, 3),
    (lambda: R.choice(CATALOG), 12),
]


def main():
    out = []
    weights = [w for _, w in GENERATORS]
    for _ in range(1500):
        gen = R.choices([g for g, _ in GENERATORS], weights)[0]
        stmt = gen()
        c = comment()
        if R.random() < 0.2 and c.startswith("/*"):
            stmt = stmt + " " + c.strip()  # trailing comment, as some drivers put it
        else:
            stmt = c + stmt
        if R.random() < 0.1:
            stmt = stmt.upper() if R.random() < 0.5 else stmt.lower()
        out.append(stmt)
    sys.stdout.buffer.write("\0".join(out).encode("utf-8"))


if __name__ == "__main__":
    main()
