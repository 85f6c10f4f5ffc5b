#!/usr/bin/python3
"""The demo in a real browser: headless Chromium through chromedriver over
qsearch_host on 127.0.0.1:0, serving a mkcoll collection of the client
fixture documents and of files of the kinds /usr/share/doc holds (Debian
copyright files, README, AUTHORS, C sources, Markdown, changelogs ...)
with the demo's configuration and templates. Types a query, checks the
result page, pages with "next", opens a document and checks its
highlights and hit links; then opens every document of the other kinds
from its result page and checks that it shows with its hits marked.
Saves results.png (a result page with the documents' paths) and view.png
(a document view).

  browse_test.py HOST PLUGIN MKCOLL DOCSTYLE DOCS KINDS INI_IN INSTALL OUTDIR
"""
import os
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def main():
    host, plugin, mkcoll, docstyle, docs, kinds, ini_in, install, outdir = sys.argv[1:10]
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qsbrowse") as tmp:
        coll = os.path.join(tmp, "docs")
        subprocess.run([mkcoll, "-q", coll, docstyle, docs, kinds], check=True,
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
                                 "--param", "configPath=" + ini_path],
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
    finally:
        drv.quit()


if __name__ == "__main__":
    main()
