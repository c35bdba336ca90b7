"""The login damping's limits as the device's own header states them
(common/util/src/auth/logindamp.h), for tests that count what a guesser got:
an address that fails gets LOGINDAMP_FREE checks at once, then one check per
turn, the turns spaced as delay() says. Nothing here measures speed: the
bounds hold however slow the machine is (a slow device checks less)."""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("MORU_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
HEADER = os.path.join(SRC, "common", "util", "src", "auth", "logindamp.h")


def _limits():
    with open(HEADER) as f:
        text = f.read()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"#define LOGINDAMP_(\w+) +(\d+)\b", text)}


LIMITS = _limits()
FREE = LIMITS["FREE"]
FIRST_MS = LIMITS["DELAY_FIRST_MS"]
MAX_MS = LIMITS["DELAY_MAX_MS"]
HOLD_MS = LIMITS["HOLD_MAX_MS"]
FORGET_MS = LIMITS["FORGET_MS"]


def delay_ms(counted):
    """The spacing after `counted` counted attempts of an address."""
    if counted < FREE:
        return 0
    return min(MAX_MS, FIRST_MS << min(counted - FREE, 20))


def least_span_s(checks, failed_before=0):
    """The least time (s) between the first and the last of `checks` checks of
    an address that had failed_before failures: the k-th counted attempt is
    followed by delay_ms(k) before the next."""
    return sum(delay_ms(k) for k in range(failed_before + 1, failed_before + checks)) / 1000.0


def allowed(span_s, failed_before=0):
    """The most checks such an address can get within span_s seconds."""
    n = 1
    while least_span_s(n + 1, failed_before) <= span_s:
        n += 1
    return n
