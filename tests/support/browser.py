"""A headless Chromium driven by Playwright, for the tests of pages: the distribution's
`chromium`, never a browser Playwright would download. Tests skip, saying why, where none can be
had."""

import os
import shutil

import pytest

CANDIDATES = ("chromium", "chromium-browser", "google-chrome")


def chromium_path():
    """The path of a Chromium executable on this machine, or None."""
    named = os.environ.get("PCATRAIN_CHROMIUM")
    if named:
        return named
    for name in CANDIDATES:
        found = shutil.which(name)
        if found:
            return found
    return None


@pytest.fixture(scope="session")
def browser():
    """A headless Chromium browser (Playwright's sync API)."""
    try:
        from playwright.sync_api import Error, sync_playwright
    except ImportError:
        pytest.skip("playwright is not installed (pip install playwright)")
    path = chromium_path()
    if path is None:
        pytest.skip("no Chromium on this machine (apt-get install chromium)")
    with sync_playwright() as playwright:
        try:
            launched = playwright.chromium.launch(
                executable_path=path, headless=True, args=["--no-sandbox"]
            )
        except Error as error:
            pytest.skip("Chromium at %s does not start: %s" % (path, str(error).splitlines()[0]))
        yield launched
        launched.close()
