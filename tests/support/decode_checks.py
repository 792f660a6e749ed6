"""The failures of a dissector test, and the check of a decoded packet's
fields against what the test expects."""
from harness import fail, failures  # noqa: F401 (the tests take them from here too)


def same(expected, actual):
    """Whether a field's shown value is the expected one: an int or a float
    as a number, "hex:..." as bytes, anything else as the text."""
    if actual is None:
        return False
    if isinstance(expected, int):
        try:
            return int(actual, 0) == expected
        except ValueError:
            return False
    if isinstance(expected, float):
        try:
            return abs(float(actual) - expected) < 1e-9
        except ValueError:
            return False
    if expected.startswith("hex:"):
        return actual.replace(":", "").lower() == expected[4:]
    return actual == expected


def compare(where, expected_pairs, packet):
    """Each field named in `expected_pairs` ((name, value) in the order of
    the packet) has exactly those values."""
    wanted = {}
    for name, value in expected_pairs:
        wanted.setdefault(name, []).append(value)
    for name, expected in wanted.items():
        actual = packet.values(name)
        if len(actual) != len(expected) or not all(
                same(e, a) for e, a in zip(expected, actual)):
            fail("%s: %s is %s, expected %s" % (where, name, actual, expected))
