"""Opens a pre-filled form's page in headless Chromium, as a user would, fills it in as told
and submits it by clicking its button (over the DevTools protocol). Prints the answer's HTTP
status and the page's text after submitting.

Usage: browser_check.py CHROMIUM URL [SCREENSHOT.png] [--tick NAME]... [--choose NAME=VALUE]...
  --tick NAME          ticks the check box of the parameter NAME
  --choose NAME=VALUE  picks VALUE in the list of the parameter NAME; a value the list does not
                       offer is added to it first, as someone editing the page could
The screenshot shows the whole page as it opened, before anything is filled in.
"""
import argparse, base64, json, os, shutil, subprocess, tempfile, time, urllib.request

import websocket  # Debian's python3-websocket

parser = argparse.ArgumentParser()
parser.add_argument("chromium")
parser.add_argument("url")
parser.add_argument("screenshot", nargs="?")
parser.add_argument("--tick", action="append", default=[])
parser.add_argument("--choose", action="append", default=[])
arguments = parser.parse_args()
chromium, url, screenshot = arguments.chromium, arguments.url, arguments.screenshot
profile = tempfile.mkdtemp(prefix="rq-chromium-")
browser = subprocess.Popen(
    [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
     "--window-size=800,640", "--remote-debugging-port=0", "--user-data-dir=" + profile,
     "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(300):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.1)
    port = open(port_file).read().split()[0]
    pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
    page = next(p for p in pages if p["type"] == "page")
    socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30)
    counter = 0

    def call(method, **params):
        global counter
        counter += 1
        socket.send(json.dumps({"id": counter, "method": method, "params": params}))
        while True:
            message = json.loads(socket.recv())
            if message.get("id") == counter:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(expression):
        return call("Runtime.evaluate", expression=expression,
                    returnByValue=True)["result"].get("value")

    def wait_for(expression):
        last_error = None
        for _ in range(300):
            try:
                if evaluate(expression):
                    return
            except RuntimeError as error:
                # Asked while the page is being replaced by the next: asked again once it is.
                last_error = error
            time.sleep(0.1)
        raise RuntimeError(f"timed out waiting for {expression} (last error: {last_error})")

    call("Page.enable")
    call("Page.navigate", url=url)
    wait_for("document.readyState === 'complete' && !!document.querySelector('form')")
    if screenshot:
        size = call("Page.getLayoutMetrics")["cssContentSize"]
        image = call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                     clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                           "scale": 1})["data"]
        open(screenshot, "wb").write(base64.b64decode(image))
    for name in arguments.tick:
        if not evaluate(f"""(() => {{
                const box = document.querySelector('input[type=checkbox][name=' +
                                                   CSS.escape({json.dumps(name)}) + ']');
                if (!box) return false;
                if (!box.checked) box.click();
                return box.checked; }})()"""):
            raise RuntimeError("no check box to tick for " + name)
    for choice in arguments.choose:
        name, value = choice.split("=", 1)
        if not evaluate(f"""(() => {{
                const list = document.querySelector('select[name=' +
                                                    CSS.escape({json.dumps(name)}) + ']');
                if (!list) return false;
                const value = {json.dumps(value)};
                if (![...list.options].some(o => o.value === value))
                    list.add(new Option(value, value));
                list.value = value;
                return list.value === value; }})()"""):
            raise RuntimeError("no list to choose from for " + name)
    evaluate("document.querySelector('button[type=submit]').click()")
    wait_for("document.title === 'Thank you' || document.title === 'Not accepted'")
    print("HTTP status:",
          evaluate("performance.getEntriesByType('navigation')[0].responseStatus"))
    print(evaluate("document.body.innerText"))
finally:
    browser.terminate()
    browser.wait(timeout=30)
    shutil.rmtree(profile, ignore_errors=True)
