# Independent oracle of the reconnect jitter draw (hashlib): prints, for a
# seed and an agent id, the (cap, delay) pairs of consecutive failures.
# Usage: backoff_oracle.py SEEDHEX AGENTHEX CATEGORY... (network|server_unavailable)
import hashlib
import sys

seed = bytes.fromhex(sys.argv[1])
agent = bytes.fromhex(sys.argv[2])
attempt = 0
counter = 0
for category in sys.argv[3:]:
    base = 5000 if category == "server_unavailable" else 1000
    cap = min(base * 2 ** min(attempt, 63), 60000)
    half = cap // 2
    n = cap - half + 1
    threshold = 2 ** 64 % n
    while True:
        digest = hashlib.sha256(seed + agent + attempt.to_bytes(8, "big") + counter.to_bytes(4, "big")).digest()
        counter += 1
        v = int.from_bytes(digest[:8], "big")
        if v >= threshold:
            break
    attempt += 1
    print(cap, half + v % n)
