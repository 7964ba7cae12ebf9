"""A CI job's stop (SIGTERM) ends pytest as ^C does, so that subprocess.run
ends the run it waits for: nothing is left behind."""
import signal


def _stop(signum, frame):
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, _stop)
