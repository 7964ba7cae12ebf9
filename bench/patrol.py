"""patrol.sh in Python, as a product team would write it: a ten-minute
patrol of five rounds (swing out 2 s, look a minute, swing back 1.5 s, look
a minute), ending at pan +80°, tilt +45° from home."""
import subprocess
import time


def ptzctl(*args):
    subprocess.run(["ptzctl", *args], check=True)


for _ in range(5):
    ptzctl("-p", "1", "-t", "1"); time.sleep(2); ptzctl("-p", "0", "-t", "0")
    time.sleep(58)
    ptzctl("-p", "-1", "-t", "-1"); time.sleep(1.5); ptzctl("-p", "0", "-t", "0")
    time.sleep(58.5)
