"""Opens a pre-filled form's page in headless Chromium, as a user would, and submits it by
clicking its button (over the DevTools protocol). Prints the page's text after submitting.

Usage: browser_check.py CHROMIUM URL [SCREENSHOT.png]
"""
import base64, json, os, shutil, subprocess, sys, tempfile, time, urllib.request

import websocket  # Debian's python3-websocket

chromium, url = sys.argv[1], sys.argv[2]
screenshot = sys.argv[3] if len(sys.argv) > 3 else None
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
        for _ in range(300):
            if evaluate(expression):
                return
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + expression)

    call("Page.enable")
    call("Page.navigate", url=url)
    wait_for("document.readyState === 'complete' && !!document.querySelector('form')")
    if screenshot:
        image = call("Page.captureScreenshot", format="png")["data"]
        open(screenshot, "wb").write(base64.b64decode(image))
    evaluate("document.querySelector('button[type=submit]').click()")
    wait_for("document.title === 'Thank you' || document.title === 'Not accepted'")
    print(evaluate("document.body.innerText"))
finally:
    browser.terminate()
    browser.wait(timeout=30)
    shutil.rmtree(profile, ignore_errors=True)
