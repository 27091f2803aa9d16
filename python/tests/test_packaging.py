"""The package as a user gets it: `pip install ./python` with no network
(installed here into a folder of the test's own), its pytest plugin loaded
by its entry point alone, and the README's pytest example run exactly as the
README shows it."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
README = os.path.join(os.path.dirname(PACKAGE), "README.md")


def readme_example():
    """The python block that follows the README's "pytest example" marker."""
    with open(README) as f:
        text = f.read()
    found = re.search(r"<!-- pytest example -->\s*```python\n(.*?)```", text, re.S)
    assert found, "README.md has no pytest example"
    return found.group(1)


def test_installed_package_runs_the_readme_example(scratch):
    target = scratch / "site"
    env = dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "-q", "--target",
                    str(target), PACKAGE], check=True, env=env)
    assert (target / "ruved" / "pytest_plugin.py").exists()

    example = readme_example()
    assert len(example.strip().splitlines()) <= 10
    (scratch / "test_example.py").write_text(example)
    env["PYTHONPATH"] = str(target)  # the installed copy, not these sources
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(scratch / "test_example.py")], cwd=scratch, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 passed" in done.stdout
