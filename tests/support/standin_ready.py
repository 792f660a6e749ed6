"""Waiting for a dravctl-standin that a test script has just started.

The stand-in binds its control address last, so a dump that it answers
means that every module address is served too.
"""
import signal
import subprocess
import time


def wait_until_serving(dump, process=None, env=None, tries=400, pause=0.05, timeout=60):
    """Runs `dump` (the stand-in tool, behind any emulator, with --dump NAME)
    until it succeeds. True once it does; False when `process` (the stand-in)
    has ended, when one dump takes longer than `timeout` seconds, or after
    `tries` tries."""
    for _ in range(tries):
        if process is not None and process.poll() is not None:
            return False
        try:
            probe = subprocess.run(dump, env=env, capture_output=True, check=False,
                                   timeout=timeout)
        except subprocess.TimeoutExpired:
            return False
        if probe.returncode == 0:
            return True
        time.sleep(pause)
    return False


def stop_standin(process, timeout=30):
    """Ends a stand-in as Ctrl-C does. True when it stopped on SIGINT within
    `timeout` seconds; otherwise it is killed and the answer is False."""
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return False
