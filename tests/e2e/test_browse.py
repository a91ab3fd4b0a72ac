"""Directory listings through `ferni file-server --browse`: the JSON, text
and HTML forms asked for with curl (Accept, cookies, redirects, 304,
symbolic links), the exported template, and the page itself in headless
Chromium driven by Selenium (rendering, sorting, layouts, filter, policy)."""
import json
import os
import re
import subprocess

import pytest

from conftest import curl_fetch, curl_get, free_port, wait_for, write


def fetch(url, *args):
    return curl_fetch(url, "--path-as-is", *args)


class FileServer:
    def __init__(self, proc, err_path, base):
        self.proc = proc
        self.err_path = err_path
        self.base = base

    def stderr(self):
        return self.err_path.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_file_server(ferni_bin, folder, env, *args):
    port = free_port()
    err_path = folder / f"file-server-{port}.err"
    with open(err_path, "w") as err:
        proc = subprocess.Popen([ferni_bin, "file-server", "--listen", f"127.0.0.1:{port}", *args],
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env, cwd=folder)
    server = FileServer(proc, err_path, f"http://127.0.0.1:{port}")
    started = wait_for(lambda: proc.poll() is not None or "Ferni serving static files on" in server.stderr())
    assert started and proc.poll() is None, server.stderr()
    return server


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("browse") / "site"
    (root / "docs" / "deeper").mkdir(parents=True)
    write(root / "docs" / "readme.md", "# docs\n")
    write(root / "a.txt", "0123456789")
    (root / "big.bin").write_bytes(os.urandom(3000))
    write(root / "a b.txt", "spaced")
    write(root / "<b>x.html", "<b>markup in a name</b>")
    (root / "image.PNG").write_bytes(b"\x89PNG\r\n\x1a\n")
    os.symlink("docs", root / "to-docs")
    os.symlink("nowhere", root / "broken")
    old = 1700000000
    for p in [root / "a.txt", root / "big.bin", root / "a b.txt", root / "<b>x.html", root / "image.PNG",
              root / "docs" / "readme.md", root / "docs" / "deeper", root / "docs", root]:
        os.utime(p, (old, old))
    os.utime(root / "broken", (old, old), follow_symlinks=False)
    os.utime(root / "to-docs", (old, old), follow_symlinks=False)
    return root


@pytest.fixture(scope="module")
def server(ferni_bin, site, tmp_path_factory):
    folder = tmp_path_factory.mktemp("browse-run")
    env = dict(os.environ, HOME=str(folder), XDG_CONFIG_HOME=str(folder / "cfg"), XDG_DATA_HOME=str(folder / "data"))
    env.pop("FERNI_ADMIN", None)
    s = start_file_server(ferni_bin, folder, env, "--browse", "--reveal-symlinks", "--root", str(site))
    yield s
    s.stop()


def listing(server, path="/", *args):
    status, headers, body = curl_get(server.base + path, "-H", "Accept: application/json", *args)
    assert status == 200, body
    return json.loads(body), headers


def test_json_listing_with_links(server):
    items, headers = listing(server)
    assert headers["content-type"] == ["application/json; charset=utf-8"]
    assert headers["vary"] == ["Accept, Accept-Encoding"]
    assert headers["last-modified"] == ["Tue, 14 Nov 2023 22:13:20 GMT"]
    by_name = {i["name"]: i for i in items}
    # Folders first by name, then files by name (the built-in default).
    assert [i["name"] for i in items] == ["docs/", "to-docs/", "<b>x.html", "a b.txt", "a.txt", "big.bin",
                                          "broken", "image.PNG"]
    assert by_name["to-docs/"]["is_dir"] and by_name["to-docs/"]["is_symlink"]
    assert by_name["to-docs/"]["symlink_path"] == "docs"
    assert not by_name["broken"]["is_dir"] and by_name["broken"]["size"] == len("nowhere")
    assert by_name["a b.txt"]["url"] == "./a%20b.txt"
    assert by_name["<b>x.html"]["url"] == "./%3Cb%3Ex.html"
    assert by_name["a.txt"]["mod_time"] == "2023-11-14T22:13:20Z"
    assert by_name["a.txt"]["size"] == 10 and by_name["a.txt"]["mode"] == 0o644
    assert "symlink_path" not in by_name["a.txt"]


def test_text_listing(server):
    status, headers, body = curl_get(server.base + "/docs/", "-H", "Accept: TEXT/PLAIN")
    assert status == 200
    assert headers["content-type"] == ["text/plain; charset=utf-8"]
    lines = body.split("\n")
    assert lines[0] == "Name\t\tSize\tModified"
    assert lines[1] == "----\t\t----\t--------"
    assert lines[2].startswith("deeper/\t") and lines[3] == "readme.md\t7 B\tNovember 14, 2023 at 22:13:20"


def test_accept_precedence_and_compression(server):
    _, headers, _ = fetch(server.base + "/", "-H", "Accept: text/plain, application/json")
    assert headers["content-type"] == ["application/json; charset=utf-8"]
    status, headers, body = fetch(server.base + "/", "-H", "Accept-Encoding: gzip")
    assert status == 200 and headers["content-encoding"] == ["gzip"]
    assert headers["content-type"] == ["text/html; charset=utf-8"]


def test_redirect_keeps_query(server):
    status, headers, _ = fetch(server.base + "/docs?x=1")
    assert status == 308
    assert headers["location"] == ["/docs/?x=1"]
    status, headers, _ = fetch(server.base + "//docs")
    assert status == 308 and headers["location"] == ["/docs/"]


def test_sort_cookies(server):
    items, headers = listing(server, "/?sort=size&order=desc")
    assert headers["set-cookie"] == ["sort=size; HttpOnly; SameSite=Lax", "order=desc; HttpOnly; SameSite=Lax"]
    names = [i["name"] for i in items]
    assert names[:2] == ["big.bin", "<b>x.html"] and names[-2:] == ["to-docs/", "docs/"]

    again, headers = listing(server, "/", "-H", "Cookie: sort=size; order=desc")
    assert [i["name"] for i in again] == names and "set-cookie" not in headers

    # Unknown words are neither used nor kept.
    bogus, headers = listing(server, "/?sort=bogus", "-H", "Cookie: sort=%3Cscript%3E; order=up")
    assert "set-cookie" not in headers
    assert [i["name"] for i in bogus][:2] == ["docs/", "to-docs/"]

    page, _ = listing(server, "/?sort=name&offset=1&limit=2")
    assert [i["name"] for i in page] == ["a b.txt", "a.txt"]


def test_not_modified(server):
    _, headers = listing(server)
    last = headers["last-modified"][0]
    status, headers, body = fetch(server.base + "/?sort=size", "-H", f"If-Modified-Since: {last}")
    assert status == 304 and body == b"" and "set-cookie" not in headers
    status, _, _ = fetch(server.base + "/", "-H", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT")
    assert status == 200


NONCE = re.compile(r"script-src 'nonce-([0-9a-f-]{36})'; style-src 'nonce-([0-9a-f-]{36})'")


def test_html_page_policy_and_escaping(server):
    status, headers, body = curl_get(server.base + "/?limit=3&sort=name")
    assert status == 200
    csp = headers["content-security-policy"][0]
    m = NONCE.search(csp)
    assert m and m.group(1) == m.group(2)
    assert f'<script nonce="{m.group(1)}">' in body and f'<style nonce="{m.group(1)}">' in body
    assert "<b>x.html" not in body and "&lt;b&gt;x.html" in body
    assert "only 3 entries are displayed" in body
    _, again, _ = curl_get(server.base + "/")
    assert again["content-security-policy"][0] != csp


def test_export_template_renders_like_the_built_in_page(ferni_bin, server, site, ferni_run, tmp_path):
    exported = subprocess.run([ferni_bin, "file-server", "export-template"], capture_output=True, timeout=20)
    assert exported.returncode == 0, exported.stderr
    assert b"{{define \"icon\"}}" in exported.stdout or b"{{- define \"icon\" -}}" in exported.stdout
    template = tmp_path / "browse.html"
    template.write_bytes(exported.stdout)

    port = free_port()
    ferni_run({"admin": {"disabled": True}, "apps": {"http": {"servers": {"s": {
        "listen": [f"127.0.0.1:{port}"],
        "routes": [{"handle": [{"handler": "file_server", "root": str(site),
                                "browse": {"template_file": str(template), "reveal_symlinks": True}}]}]}}}}})

    def normalized(url):
        status, _, body = curl_get(url)
        assert status == 200, body
        return re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "NONCE", body)

    assert normalized(f"http://127.0.0.1:{port}/docs/?layout=grid") == normalized(server.base + "/docs/?layout=grid")
    assert normalized(f"http://127.0.0.1:{port}/?sort=size") == normalized(server.base + "/?sort=size")


# ---- the page in a browser ----

@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # A quiet browser of its own: no network of its own, a fresh profile.
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1200,900",
            f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # the sandbox refuses to start as root
    for arg in args:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def console_errors(driver):
    # The browser asks for /favicon.ico by itself; the folder has none.
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]


def visible_names(driver):
    from selenium.webdriver.common.by import By
    return [row.find_element(By.CSS_SELECTOR, ".entry-name").text
            for row in driver.find_elements(By.CSS_SELECTOR, "tr.entry") if row.is_displayed()]


def test_page_renders_without_errors(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server.base + "/")
    assert browser.title == "/"
    assert visible_names(browser) == ["docs/", "to-docs/", "<b>x.html", "a b.txt", "a.txt", "big.bin", "broken",
                                      "image.PNG"]
    assert console_errors(browser) == []
    # The nonce let the styles and the script run: bars are sized, times localised.
    assert browser.find_element(By.TAG_NAME, "body").value_of_css_property("margin-top") == "0px"
    assert wait_for(lambda: browser.execute_script(
        "return document.querySelector('.sizebar[data-size=\"3000\"] .sizebar-bar').style.width") == "100%", 5)
    stamp = browser.find_element(By.CSS_SELECTOR, "time").text
    assert stamp and stamp != "11/14/2023 10:13:20 PM +00:00"
    assert browser.switch_to.active_element.get_attribute("id") == "filter"
    assert "→ docs" in browser.find_element(By.CSS_SELECTOR, "tr.entry:nth-child(2) .target").text


def test_sort_links(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server.base + "/")
    browser.find_element(By.LINK_TEXT, "Size").click()
    assert wait_for(lambda: "sort=size" in browser.current_url, 5)
    assert "order=asc" in browser.current_url
    assert visible_names(browser) == ["docs/", "to-docs/", "a b.txt", "broken", "image.PNG", "a.txt", "<b>x.html",
                                      "big.bin"]
    browser.find_element(By.LINK_TEXT, "Size").click()
    assert wait_for(lambda: "order=desc" in browser.current_url, 5)
    assert visible_names(browser)[0] == "big.bin"
    assert console_errors(browser) == []
    browser.delete_all_cookies()


def test_layout_toggle(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server.base + "/docs/?limit=5")
    browser.find_element(By.ID, "layout-grid").click()
    assert wait_for(lambda: "layout=grid" in browser.current_url, 5)
    assert "limit=5" in browser.current_url
    assert len(browser.find_elements(By.CSS_SELECTOR, ".grid a.entry")) == 2
    browser.find_element(By.ID, "layout-list").click()
    assert wait_for(lambda: "layout" not in browser.current_url, 5)
    assert browser.current_url.endswith("/docs/?limit=5")
    browser.get(server.base + "/docs/?layout=grid")
    browser.find_element(By.ID, "layout-list").click()
    assert wait_for(lambda: browser.current_url == server.base + "/docs/", 5)
    assert console_errors(browser) == []


def test_filter_box(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server.base + "/")
    box = browser.find_element(By.ID, "filter")
    box.send_keys("A.T")
    assert wait_for(lambda: visible_names(browser) == ["a.txt"], 5)
    box.clear()
    box.send_keys(" ")
    assert wait_for(lambda: len(visible_names(browser)) == 8, 5)

    # A filter in the address fills the box; the Up row stays.
    browser.get(server.base + "/docs/?filter=read")
    assert wait_for(lambda: visible_names(browser) == ["readme.md"], 5)
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "read"
    assert browser.find_element(By.CSS_SELECTOR, "tr.up").is_displayed()
    assert console_errors(browser) == []


def test_grid_thumbnails(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server.base + "/?layout=grid")
    thumbs = browser.find_elements(By.CSS_SELECTOR, "img.thumb")
    assert [t.get_attribute("src") for t in thumbs] == [server.base + "/image.PNG"]
    browser.get(server.base + "/")
    assert browser.find_elements(By.CSS_SELECTOR, "img.thumb") == []


def test_command_help(run_ferni):
    r = run_ferni("file-server", "--help")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("\nA simple but production-ready file server. Useful for quick deployments,\n")
    assert "respond with a file listing.\n" in r.stdout
    assert ("ferni file-server [--domain <example.com>] [--root <path>] [--listen <addr>] [--browse] "
            "[--reveal-symlinks] [--access-log] [--precompressed]") in r.stdout
    for line in ("-b, --browse ", "--reveal-symlinks ", "-f, --file-limit int", "(default 10000)", "--no-compress ",
                 "-p, --precompressed strings", "export-template Exports the default file browser template"):
        assert line in r.stdout, line
    r = run_ferni("file-server", "export-template", "--help")
    assert "ferni file-server export-template > browse.html" in r.stdout


def test_command_failures(ferni_bin, run_ferni):
    r = run_ferni("file-server", "--precompressed", "gzip,xz", "--listen", "127.0.0.1:0")
    assert r.returncode == 1
    assert "getting module named 'http.precompressed.xz'" in r.stderr
    # A domain on the HTTPS port needs certificates this build cannot obtain.
    r = run_ferni("file-server", "--domain", "example.test")
    assert r.returncode == 1 and "not available in this build yet" in r.stderr
    # A template that cannot be written is an error, not a silent success.
    with open("/dev/full", "w") as full:
        r = subprocess.run([ferni_bin, "file-server", "export-template"], stdout=full, stderr=subprocess.PIPE,
                           text=True, timeout=20)
    assert r.returncode == 1 and "no space left on device" in r.stderr


def test_templates_flag_renders_pages_and_markdown(ferni_bin, tmp_path):
    root = tmp_path / "pages"
    root.mkdir()
    write(root / "index.html",
          '{{$doc := include "/post.md" | splitFrontMatter}}<title>{{$doc.Meta.title}}</title>'
          '<p>{{.Req.URL.Path}}</p>{{markdown $doc.Body}}')
    write(root / "post.md", "---\ntitle: Hello & bye\n---\n# Heading\n\n- [x] done\n")
    write(root / "raw.txt", "{{.Req.Method}}")
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("FERNI_ADMIN", None)
    s = start_file_server(ferni_bin, tmp_path, env, "--templates", "--root", str(root))
    try:
        status, _, raw = fetch(s.base + "/")
        body = raw.decode()
        assert status == 200
        assert "<title>Hello & bye</title><p>/</p>" in body
        assert '<h1 id="heading">Heading</h1>' in body
        assert 'checked' in body
        # text/plain is a template type too
        assert fetch(s.base + "/raw.txt")[2] == b"GET"
    finally:
        s.stop()
    # without the flag the page is served as written
    s = start_file_server(ferni_bin, tmp_path, env, "--root", str(root))
    try:
        assert b"{{" in fetch(s.base + "/")[2]
    finally:
        s.stop()
