#!/usr/bin/env python3
"""Writes the long-statement corpus for the digester benchmark to stdout:
NUL-separated PostgreSQL statements of a few hundred bytes each, the shape ORMs
and reporting tools send: several joins, IN lists, CASE, sub-selects and
comments (tag comments in front, line comments inside, a trailing block).

The main corpus (gen_digest_corpus.py) is mostly short statements, where the
per-statement overhead dominates; this one weighs the per-byte work. The
build runs it (deterministic, fixed seed), so no generated file is kept.

    python3 bench/data/gen_long_corpus.py > long_corpus.sql
"""
import random
import sys

R = random.Random(20261214)

TABLES = ["users", "orders", "order_items", "products", "accounts", "sessions", "events_2024_03",
          "invoices", "payments", "audit_log", "line_items", "shipments", "inventory", "tenants",
          "subscriptions", "warehouse_stock_v2", "Customers", "price_rules"]
COLS = ["id", "user_id", "order_id", "product_id", "tenant_id", "created_at", "updated_at", "status",
        "amount", "email", "name", "price", "quantity", "deleted_at", "total", "currency", "sku",
        "kind", "score", "region_code", "col_2", "hash_a1b2c3"]
ALIASES = ["t0", "u", "o", "oi", "p", "a", "s", "i", "pay", "sh"]
APPS = ["web", "worker", "billing-api", "reports", "cron", "admin"]


def lit():
    k = R.random()
    if k < 0.4:
        return str(R.randint(0, 10 ** R.randint(1, 9)))
    if k < 0.65:
        return "'%s'" % R.choice(["active", "pending", "it''s", "x@example.com", "2024-03-1%d" % R.randint(0, 9),
                                  "EUR", "caf\u00e9", "O''Brien"])
    if k < 0.75:
        return "%d.%02d" % (R.randint(0, 9999), R.randint(0, 99))
    if k < 0.9:
        return "$%d" % R.randint(1, 20)
    return R.choice(["NULL", "TRUE", "now()", "CURRENT_DATE", "-%d" % R.randint(1, 99)])


def col(aliases):
    return "%s.%s" % (R.choice(aliases), R.choice(COLS))


def in_list():
    n = R.randint(3, 24)
    if R.random() < 0.6:
        vals = ", ".join(str(R.randint(1, 10 ** 7)) for _ in range(n))
    else:
        vals = ", ".join("'%x'" % R.getrandbits(40) for _ in range(n))
    return "IN (%s)" % vals


def cond(aliases):
    k = R.random()
    c = col(aliases)
    if k < 0.35:
        return "%s = %s" % (c, lit())
    if k < 0.6:
        return "%s %s" % (c, in_list())
    if k < 0.7:
        return "%s BETWEEN %s AND %s" % (c, lit(), lit())
    if k < 0.8:
        return "%s IS NOT NULL" % c
    if k < 0.9:
        return "%s ILIKE '%%%s%%'" % (c, R.choice(["foo", "bar_", "q"]))
    return "EXISTS (SELECT 1 FROM %s x WHERE x.%s = %s AND x.%s > %s)" % (
        R.choice(TABLES), R.choice(COLS), c, R.choice(COLS), lit())


def lead_comment():
    k = R.random()
    if k < 0.35:
        return "/* app=%s controller=%s action=%s request_id=%08x */ " % (
            R.choice(APPS), R.choice(["users", "orders", "checkout"]), R.choice(["index", "show"]), R.getrandbits(32))
    if k < 0.6:
        return "/*application='%s',db_driver='psycopg',route='/api/v%d/items/%d'*/ " % (
            R.choice(APPS), R.randint(1, 3), R.randint(1, 999))
    if k < 0.75:
        return "-- %s: nightly report %d\n" % (R.choice(APPS), R.randint(1, 999))
    return ""


def select_stmt():
    n = R.randint(2, 5)
    aliases = ALIASES[:n]
    cols = ", ".join(col(aliases) + (" AS c%d" % i if R.random() < 0.3 else "") for i in range(R.randint(3, 9)))
    if R.random() < 0.3:
        cols += ", CASE WHEN %s > %s THEN 'high' WHEN %s > %s THEN 'mid' ELSE 'low' END AS band" % (
            col(aliases), lit(), col(aliases), lit())
    s = "SELECT %s\nFROM %s %s" % (cols, R.choice(TABLES), aliases[0])
    for a in aliases[1:]:
        s += "\n  %s JOIN %s %s ON %s.%s = %s.%s" % (R.choice(["", "LEFT", "INNER", "LEFT OUTER"]), R.choice(TABLES),
                                                   a, a, R.choice(COLS), R.choice(aliases), R.choice(COLS))
        if R.random() < 0.2:
            s += " -- %s\n" % R.choice(["keeps soft-deleted rows out", "see ticket 4411", "it's indexed"])
    s += "\nWHERE " + "\n  AND ".join(cond(aliases) for _ in range(R.randint(2, 5)))
    if R.random() < 0.4:
        s += "\nGROUP BY 1, 2"
    if R.random() < 0.5:
        s += "\nORDER BY %s %s" % (col(aliases), R.choice(["ASC", "DESC"]))
    if R.random() < 0.5:
        s += " LIMIT %d OFFSET %d" % (R.randint(1, 500), R.randint(0, 10000))
    return s


def update_stmt():
    sets = ", ".join("%s = %s" % (R.choice(COLS), lit()) for _ in range(R.randint(2, 6)))
    return "UPDATE %s SET %s WHERE %s AND %s" % (R.choice(TABLES), sets, cond(["t"]), cond(["t"]))


def insert_stmt():
    cs = R.sample(COLS, R.randint(4, 9))
    rows = R.randint(2, 6)
    vals = ", ".join("(%s)" % ", ".join(lit() for _ in cs) for _ in range(rows))
    s = "INSERT INTO %s (%s) VALUES %s" % (R.choice(TABLES), ", ".join(cs), vals)
    if R.random() < 0.5:
        s += " ON CONFLICT (%s) DO UPDATE SET %s = EXCLUDED.%s RETURNING id" % (cs[0], cs[1], cs[1])
    return s


def cte_stmt():
    return ("WITH recent AS (SELECT o.user_id, sum(o.total) AS spent FROM orders o WHERE o.created_at > now() - "
            "interval '%d days' AND o.status %s GROUP BY 1), ranked AS (SELECT r.*, rank() OVER (ORDER BY r.spent "
            "DESC) AS rk FROM recent r) SELECT u.id, u.email, k.spent FROM ranked k JOIN users u ON u.id = k.user_id "
            "WHERE k.rk <= %d" % (R.randint(1, 90), in_list(), R.randint(1, 100)))


GENERATORS = [(select_stmt, 60), (update_stmt, 10), (insert_stmt, 15), (cte_stmt, 15)]


def main():
    out = []
    weights = [w for _, w in GENERATORS]
    while len(out) < 1000:
        stmt = lead_comment() + R.choices([g for g, _ in GENERATORS], weights)[0]()
        if R.random() < 0.15:
            stmt += " /* trace_id=%016x */" % R.getrandbits(64)
        if not 200 <= len(stmt.encode("utf-8")) <= 700:
            continue  # keep the corpus to "a few hundred bytes" per statement
        out.append(stmt)
    sys.stdout.buffer.write("\0".join(out).encode("utf-8"))


if __name__ == "__main__":
    main()
