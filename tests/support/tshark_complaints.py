"""What a tshark run said that a clean decode never says."""

# Words that tshark or a dissector print only when something went wrong.
TROUBLE = ("Lua Error", "[Malformed Packet", "Dissector bug", "Exception")


def complaints(done):
    """The complaints of a finished tshark run (a subprocess.CompletedProcess
    with text output): its exit code when not 0, every line of standard error
    but tshark's note on the user it runs as, and each trouble word in its
    output. Empty for a clean decode."""
    found = [f"exit {done.returncode}"] if done.returncode != 0 else []
    found += [line for line in done.stderr.splitlines()
              if line and not line.startswith("Running as user")]
    found += [f"{word!r} in the output" for word in TROUBLE
              if word in done.stdout or word in done.stderr]
    return found
