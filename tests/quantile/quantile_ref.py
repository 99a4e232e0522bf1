#!/usr/bin/env python3
"""quantile_ref.py: a second, independent implementation of the targeted-quantile
stream's arithmetic, used to check ours bit for bit.

Input (stdin): line 1 "epsilon targets..." as float.hex texts; then one
operation a line: "i <hex>" inserts a value, "q <hex>" queries a quantile,
"r" resets. Output: one float.hex line per query, in order.
Python floats are IEEE doubles and evaluate left to right without contraction.
"""
import math
import sys

BUFFER = 500


class Stream:
    def __init__(self, eps, targets):
        self.eps = eps
        self.targets = targets
        self.n = 0.0
        self.l = []  # [value, width, delta]
        self.b = []

    def inv(self, r):
        m = sys.float_info.max
        for q in self.targets:
            if r >= q * self.n:
                f = 2 * self.eps * r / q
            else:
                f = 2 * self.eps * (self.n - r) / (1 - q)
            m = min(m, f)
        return m

    def insert(self, v):
        self.b.append([v, 1.0, 0.0])
        if len(self.b) == BUFFER:
            self.flush()
            self.compress()

    def flush(self):
        self.b.sort(key=lambda s: s[0])
        self.merge(self.b)
        self.b = []

    def merge(self, samples):
        r = 0.0
        i = 0
        for v, w, _ in samples:
            while i < len(self.l) and self.l[i][0] <= v:
                r += self.l[i][1]
                i += 1
            if i < len(self.l):
                succ = self.l[i]
                delta = min(math.floor(self.inv(r)) - 1, succ[1] + succ[2] - 1)
                self.l.insert(i, [v, w, delta])
                i += 1
            else:
                self.l.append([v, w, 0.0])
                i = len(self.l)
            self.n += w

    def compress(self):
        if len(self.l) < 2:
            return
        x = list(self.l[-1])
        xi = len(self.l) - 1
        r = self.n - 1 - x[1]
        for i in range(len(self.l) - 2, -1, -1):
            c = list(self.l[i])
            if c[1] + x[1] + x[2] <= self.inv(r):
                x[1] += c[1]
                self.l[xi] = list(x)
                del self.l[i]
                xi -= 1
            else:
                x = c
                xi = i
            r -= c[1]

    def query(self, q):
        if not self.l:
            if not self.b:
                return 0.0
            rank = math.ceil(len(self.b) * q)
            i = 0 if rank <= 1 else min(rank - 1, len(self.b) - 1)
            self.b.sort(key=lambda s: s[0])
            return self.b[i][0]
        self.flush()
        t = math.ceil(q * self.n)
        t = t + math.ceil(self.inv(t) * 0.5)
        p = self.l[0]
        r = 0.0
        for c in self.l[1:]:
            if r + c[1] + c[2] > t:
                return p[0]
            r += p[1]
            p = c
        return self.l[-1][0]

    def reset(self):
        self.l = []
        self.n = 0.0
        self.b = []


def main():
    lines = sys.stdin.read().split("\n")
    head = [float.fromhex(x) for x in lines[0].split()]
    s = Stream(head[0], head[1:])
    out = []
    for line in lines[1:]:
        if not line:
            continue
        op = line[0]
        if op == "i":
            s.insert(float.fromhex(line[2:]))
        elif op == "q":
            out.append(float(s.query(float.fromhex(line[2:]))).hex())
        elif op == "r":
            s.reset()
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
