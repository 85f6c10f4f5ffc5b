#!/usr/bin/python3
"""The demo in a real browser: headless Chromium through chromedriver over
qsearch_host on 127.0.0.1:0 (started as scripts/serve.sh starts it),
serving a mkcoll collection of the client
fixture documents and of files of the kinds /usr/share/doc holds (Debian
copyright files, README, AUTHORS, C sources, Markdown, changelogs ...)
with the demo's configuration and templates. Types a query, checks the
result page, pages with "next", opens a document and checks its
highlights and hit links; then opens every document of the other kinds
from its result page and checks that it shows with its hits marked.
Then text typed into the form (markup, scripts, accented letters, a pasted
query of many words) is shown as text and never runs, the browser's back
and reload show the pages again, a result of an empty search links only to
pages that open, and every link of the demo's pages reachable from the
search form (bounded) answers a whole page without errors, with nothing in
the browser's console. A document whose base element, refresh and form
point to another host (tests/fixtures/server/takeover) leaves the view's
links, and the visitor, on this server. Saves results.png (a result page with the
documents' paths) and view.png (a document view).

  browse_test.py HOST PLUGIN MKCOLL DOCSTYLE DOCS KINDS TAKEOVER INI_IN INSTALL OUTDIR
"""
import os
import collections
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    host, plugin, mkcoll, docstyle, docs, kinds, takeover, ini_in, install, outdir = sys.argv[1:11]
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qsbrowse") as tmp:
        coll = os.path.join(tmp, "docs")
        subprocess.run([mkcoll, "-q", coll, docstyle, docs, kinds, takeover], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ini = open(ini_in).read()
        ini = ini.replace("@ZELHOME@", install)
        ini = ini.replace("@TEMPLATES@", os.path.join(install, "share/qsearch/templates"))
        ini = ini.replace("@DOCS@", coll)
        ini_path = os.path.join(tmp, "tarnlow.ini")
        with open(ini_path, "w") as f:
            f.write(ini)
        err = open(os.path.join(tmp, "host.err"), "w")
        proc = subprocess.Popen([host, "--listen", "127.0.0.1:0", "--plugin", plugin,
                                 "--param", "configPath=" + ini_path, "--charset", "utf-8"],
                                stdout=subprocess.PIPE, stderr=err, text=True)
        try:
            first = proc.stdout.readline()
            prefix = "qsearch_host: listening on 127.0.0.1:"
            assert first.startswith(prefix), first
            base = "http://127.0.0.1:%d/qsearch" % int(first[len(prefix):])
            browse(base, kinds, outdir)
        finally:
            proc.terminate()
            rc = proc.wait(timeout=60)
            err.close()
        assert rc == 0, "host exit %d: %s" % (rc, open(os.path.join(tmp, "host.err")).read())
    print("browse_test: passed")


# The files of other kinds (tests/fixtures/server/kinds): each one's title
# on the result page and in its view.
KINDS = {
    "copyright": "marmalade-tools",  # its "Upstream-Name"
    "README": "Marmalade tools: a README",
    "AUTHORS": "Authors of the marmalade tools",
    "x.c": "/* boil.c: times the marmalade */",
    "x.h": "/* boil.h: the marmalade timer */",
    "x.html": "Marmalade notes",
    "x.txt": "A list of marmalade jars",
    "x.md": "# Marmalade in Markdown",
    "x.rst": "Marmalade, restructured",
    "changelog.Debian": "marmalade-tools (1.0-1) unstable; urgency=medium",
}


def browse(base, kinds, outdir):
    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--window-size=1280,900", "--disable-gpu"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        drv.set_page_load_timeout(60)
        # 1. Type a query and submit the form.
        drv.get(base + "?Template=search.htm")
        box = drv.find_element(By.NAME, "QueryText")
        box.send_keys("apple")
        box.submit()
        # 2. Three documents, ranked as the engine ranks them, with scores:
        # the two that score alike in either order, then the orchard book.
        summary = drv.find_element(By.CLASS_NAME, "summary").text
        assert summary == "Documents 1-3 of 3", summary
        rows = drv.find_elements(By.CSS_SELECTOR, "tr.result")
        titles = [r.find_elements(By.TAG_NAME, "td")[2].find_element(By.TAG_NAME, "a").text
                  for r in rows]
        scores = [r.find_elements(By.TAG_NAME, "td")[1].text for r in rows]
        assert sorted(titles[:2]) == ["Apple pie, apple tart.", "Apples of the North"], titles
        assert titles[2] == "The orchard book", titles
        assert all(s.isdigit() for s in scores), scores
        assert scores == sorted(scores, key=int, reverse=True), scores
        # 3. One result a page: "next" twice.
        drv.get(base + "?Template=results.htm&QueryText=apple&ResultCount=1")
        for want in ("Documents 2-2 of 3", "Documents 3-3 of 3"):
            drv.find_element(By.CSS_SELECTOR, "a.next").click()
            summary = drv.find_element(By.CLASS_NAME, "summary").text
            assert summary == want, summary
        assert not drv.find_elements(By.CSS_SELECTOR, "a.next")
        # 4. The first document: marked hits, their anchors, a next-hit link.
        drv.get(base + "?Template=results.htm&QueryText=apple")
        drv.find_element(By.CSS_SELECTOR, "tr.result a").click()
        assert drv.find_element(By.CLASS_NAME, "title").text == titles[0]
        marks = drv.find_elements(By.TAG_NAME, "mark")
        assert len(marks) >= 2, len(marks)
        for name in ("hlhl0", "hlhl1"):
            assert drv.find_elements(By.NAME, name), name
        nexthit = [a for a in drv.find_elements(By.CSS_SELECTOR, ".document a[href]")
                   if a.get_attribute("href").endswith("#hlhl1")]
        assert nexthit, "no link to the next hit"
        nexthit[0].click()
        assert drv.current_url.endswith("#hlhl1"), drv.current_url
        assert drv.find_elements(By.CSS_SELECTOR, "a.nextdoc")
        # 5. Every kind of file opens from the result page, its hits marked;
        # each result shows the document's path under its title.
        drv.get(base + "?Template=results.htm&QueryText=marmalade&ResultCount=25")
        summary = drv.find_element(By.CLASS_NAME, "summary").text
        assert summary == "Documents 1-%d of %d" % (len(KINDS), len(KINDS)), summary
        links = {}
        for row in drv.find_elements(By.CSS_SELECTOR, "tr.result"):
            path = row.find_element(By.CLASS_NAME, "path").text
            name = os.path.relpath(path, kinds)
            assert name in KINDS, path
            link = row.find_element(By.CSS_SELECTOR, "td a")
            assert link.text == KINDS[name], (name, link.text)
            links[name] = link.get_attribute("href")
        assert sorted(links) == sorted(KINDS), sorted(links)
        drv.save_screenshot(os.path.join(outdir, "results.png"))
        for name in sorted(KINDS):
            drv.get(links[name])
            assert not drv.find_elements(By.TAG_NAME, "h3"), (name, drv.page_source[:2000])
            assert drv.find_element(By.CLASS_NAME, "title").text == KINDS[name], name
            marks = [m.text.lower() for m in drv.find_elements(By.CSS_SELECTOR, ".document mark")]
            assert marks and all(m == "marmalade" for m in marks), (name, marks)
            if name == "copyright":
                drv.save_screenshot(os.path.join(outdir, "view.png"))
        assert_console_clean(drv, "the result pages and the views")
        typed_text(drv, base)
        back_and_reload(drv, base)
        past_the_end(drv, base)
        empty_search(drv, base)
        crawl(drv, base)
        no_takeover(drv, base)
    finally:
        drv.quit()


# What the pages since the last call wrote into the browser's console as
# errors (scripts that failed, resources that did not load). An error page
# has no head of its own, so the browser asks the host for the site's icon,
# which only the demo's pages name: that one 404 is allowed there.
def assert_console_clean(drv, what, error_page=False):
    errors = [e["message"] for e in drv.get_log("browser") if e["level"] == "SEVERE"]
    if error_page:
        errors = [e for e in errors if "/favicon.ico " not in e]
    assert not errors, (what, errors)


def summary(drv):
    return drv.find_element(By.CLASS_NAME, "summary").text


# Text typed into the search form is searched for and shown as the user
# typed it: the results page's form holds it again, or the error page
# shows it; none of it runs (each script sets a flag that must stay unset)
# and no link of the page is the typed javascript: address.
TYPED = [
    "<script>window.__typed = 1</script>",
    '"><img src=x onerror="window.__typed = 2">',
    "apple \"><svg onload=window.__typed=3>",
    "' onmouseover='window.__typed = 4' x='",
    "javascript:window.__typed = 5",
    "Äpfel, crème brûlée, Ørchard",
    "Äpfel (((",  # refused by the parser: the error page shows it as typed
    "apple pie",
]


def typed_text(drv, base):
    for text in TYPED:
        drv.get(base + "?Template=search.htm")
        box = drv.find_element(By.NAME, "QueryText")
        box.send_keys(text)
        box.submit()
        assert drv.execute_script("return window.__typed") is None, text
        boxes = drv.find_elements(By.NAME, "QueryText")
        if boxes:
            assert boxes[0].get_attribute("value") == text, (text, boxes[0].get_attribute("value"))
        else:  # a query the parser refuses: its error page names it
            assert text in drv.find_element(By.TAG_NAME, "body").text, (text, drv.page_source[:2000])
        assert_console_clean(drv, text, error_page=not boxes)
        assert not [a for a in drv.find_elements(By.CSS_SELECTOR, "a[href]")
                    if a.get_attribute("href").lower().startswith("javascript:")], text
    assert drv.find_element(By.CLASS_NAME, "summary").text == "Documents 1-1 of 1"  # apple pie
    # A pasted query of many words finds what it finds on every page: its
    # pages link to the pages of the same search or not at all.
    drv.get(base + "?Template=search.htm")
    box = drv.find_element(By.NAME, "QueryText")
    drv.execute_script("arguments[0].value = arguments[1]", box, "marmalade, apple, " * 150)
    box.submit()
    first = summary(drv)
    assert first == "Documents 1-10 of 13", first
    for link in drv.find_elements(By.CSS_SELECTOR, ".paging a"):
        href = link.get_attribute("href")
        page = urllib.request.urlopen(href, timeout=60).read().decode()
        assert "of 13</p>" in page, (href, page[-1500:])
    assert_console_clean(drv, "the typed queries")


# The browser's back, forward and reload show the pages again.
def back_and_reload(drv, base):
    drv.get(base + "?Template=search.htm")
    box = drv.find_element(By.NAME, "QueryText")
    box.send_keys("apple")
    drv.find_element(By.CSS_SELECTOR, "select[name=ResultCount] option[value='10']").click()
    box.submit()
    drv.get(base + "?Template=results.htm&QueryText=apple&ResultCount=1")
    drv.find_element(By.CSS_SELECTOR, "a.next").click()
    assert summary(drv) == "Documents 2-2 of 3"
    drv.refresh()
    assert summary(drv) == "Documents 2-2 of 3"
    drv.back()
    assert summary(drv) == "Documents 1-1 of 3"
    assert drv.find_element(By.NAME, "QueryText").get_attribute("value") == "apple"
    drv.forward()
    assert summary(drv) == "Documents 2-2 of 3"
    drv.find_element(By.CSS_SELECTOR, "tr.result a").click()
    title = drv.find_element(By.CLASS_NAME, "title").text
    drv.back()
    assert summary(drv) == "Documents 2-2 of 3"
    drv.forward()
    assert drv.find_element(By.CLASS_NAME, "title").text == title
    assert_console_clean(drv, "back and reload")


# A page past the last one (a link kept while the collection shrank) says
# so, and its page links lead back to the documents.
def past_the_end(drv, base):
    drv.get(base + "?Template=results.htm&QueryText=apple&ResultCount=1&ResultStart=9")
    assert summary(drv) == "No documents on this page: 3 found in all.", summary(drv)
    assert not drv.find_elements(By.CSS_SELECTOR, "tr.result")
    drv.find_element(By.LINK_TEXT, "1").click()
    assert summary(drv) == "Documents 1-1 of 3", summary(drv)
    assert_console_clean(drv, "a page past the last")


# An empty search lists every document; a document opened from there has
# no query to find its neighbours with, and each link of its view opens.
# (The page of no_takeover below is left out: its console is its own.)
def empty_search(drv, base):
    drv.get(base + "?Template=search.htm")
    drv.find_element(By.NAME, "QueryText").submit()
    total = summary(drv)
    [a for a in drv.find_elements(By.CSS_SELECTOR, "tr.result a") if a.text != "Quince paste"][0].click()
    hrefs = [a.get_attribute("href") for a in drv.find_elements(By.CSS_SELECTOR, ".nav a")]
    for href in hrefs:
        drv.get(href)
        assert not drv.find_elements(By.TAG_NAME, "h3"), (href, drv.page_source[:2000])
    results = [h for h in hrefs if "Template=results" in h]
    assert results, hrefs
    drv.get(results[0])
    assert summary(drv) == total, (summary(drv), total)
    assert_console_clean(drv, "an empty search")


# Every link of the demo's pages (its own script's links, not those of the
# documents shown) reachable from the search form and a few result pages,
# at most CRAWL pages: each a whole HTML page of UTF-8 text without an
# error block, and nothing in the console.
CRAWL = 60


def crawl(drv, base):
    queue = collections.deque(base + q for q in (
        "?Template=search.htm", "?Template=results.htm&QueryText=apple&ResultCount=1",
        "?Template=results.htm&QueryText=marmalade&ResultCount=10",
        "?Template=results.htm&QueryText=zzzznothing"))
    seen = set()
    while queue and len(seen) < CRAWL:
        url = queue.popleft().split("#")[0]
        if url in seen:
            continue
        seen.add(url)
        with urllib.request.urlopen(url, timeout=60) as r:
            status, ctype, body = r.status, r.headers.get("Content-Type"), r.read()
        assert status == 200 and ctype.startswith("text/html") and body, (url, status, ctype)
        body.decode("utf-8")
        assert b"<h3>" not in body, (url, body[:2000])
        drv.get(url)
        for a in drv.find_elements(By.CSS_SELECTOR, "a[href]"):
            href = a.get_attribute("href")
            if href.startswith(base + "?"):
                queue.append(href)
        assert_console_clean(drv, url)
    assert len(seen) >= 20, len(seen)



# An indexed page's own <base href>, <meta http-equiv=refresh> and <form
# action> all name another host. Its view keeps the view's links (and the
# hit links) on this server, stays where it is, and sends no form away;
# the browser's console says only that its policy refused them.
def no_takeover(drv, base):
    drv.get(base + "?Template=results.htm&QueryText=quince")
    drv.find_element(By.CSS_SELECTOR, "tr.result a").click()
    view = drv.current_url
    assert view.startswith(base + "?"), view
    assert drv.find_element(By.CLASS_NAME, "title").text == "Quince paste"
    hrefs = [a.get_attribute("href") for a in drv.find_elements(By.CSS_SELECTOR, "a[href]")]
    assert [h for h in hrefs if "Template=results" in h], hrefs
    assert [h for h in hrefs if h.endswith("#hlhl1")], hrefs
    assert all(h.startswith(base + "?") for h in hrefs), hrefs

    def stays(what, seconds):
        end = time.time() + seconds
        while time.time() < end:
            assert drv.current_url == view, (what, drv.current_url)
            time.sleep(0.1)
    stays("the refresh", 1.0)
    drv.find_element(By.ID, "away").click()
    stays("the form", 0.5)
    errors = [e["message"] for e in drv.get_log("browser") if e["level"] == "SEVERE"]
    assert errors and all("Content Security Policy" in e or "document is sandboxed" in e
                          for e in errors), errors


if __name__ == "__main__":
    main()
