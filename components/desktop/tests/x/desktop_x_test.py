#!/usr/bin/python3
"""The desktop app under X: one scenario per run, inside tests/peers/desktop_session.

    desktop_x_test.py SCENARIO APP OUTDIR

APP is vpntolvek-desktop-test. Screenshots go to OUTDIR. Exit 0 when every
check of the scenario held; each failed check is printed.
"""
import glob
import os
import signal
import subprocess
import sys
import time

# The shared pieces of every desktop test: bounded waits and X helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from app_driver import (Hooks, enter_session, runtime_dir, tray_icon_center, wait_for, window_geometry,  # noqa: E402
                        xdotool)

SCENARIO, APP, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(OUT, exist_ok=True)
failures = []
last_start = 0.0

# In a sanitizer build the programs write their reports to files here, read
# at the end whatever ended the scenario: a program that aborts on its report
# takes the scenario down with it, and its error output with it.
SANITIZER_LOG = os.path.join(OUT, "sanitizer")
for stale in glob.glob(SANITIZER_LOG + ".*"):
    os.remove(stale)
for options in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
    if options in os.environ:
        os.environ[options] += f":log_path={SANITIZER_LOG}"


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)



def wrap(args):
    return args


def in_new_session(args):
    return ["sh", "-c", "echo %d > /proc/self/loginuid && exec \"$0\" \"$@\"" % os.getuid()] + args


def start(*args, env=None):
    global last_start
    last_start = time.time()
    time.sleep(0.01)
    return subprocess.Popen(wrap([APP, *args]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def run(*args, env=None, timeout=30):
    argv = [APP, *args]
    return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)



def page_snapshot(hooks, label, name):
    """The engine's own picture of a window, into the output folder."""
    check(hooks.snapshot(label, os.path.join(OUT, name)), f"snapshot {name}")


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(OUT, name)], check=False)



def open_text(path):
    try:
        return open(path).read()
    except OSError:
        return ""


def descendants(pid):
    """The processes under pid (children, theirs, ...)."""
    found, grew = {pid}, True
    while grew:
        grew = False
        for stat in glob.glob("/proc/[0-9]*/stat"):
            fields = open_text(stat).rsplit(")", 1)[-1].split()
            child = int(stat.split("/")[2])
            if len(fields) > 1 and int(fields[1]) in found and child not in found:
                found.add(child)
                grew = True
    found.discard(pid)
    return sorted(found)


def visible_windows():
    """The ids of the app's mapped windows (its menus are windows of their own)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", os.path.basename(APP)],
                         capture_output=True, text=True).stdout
    return set(out.split())


def pixel(png, x, y):
    """The (r, g, b) of one pixel of a screenshot."""
    raw = subprocess.run(["/usr/bin/convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                         capture_output=True).stdout
    return tuple(raw[:3]) if len(raw) >= 3 else None


def restart_tray_host():
    """Ends the session's tray host and starts the same command again; the new one is ours to end."""
    pid = int(os.environ["DESKTOP_SESSION_TRAY_PID"])
    argv = [a.decode() for a in open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0") if a]
    os.kill(pid, signal.SIGTERM)

    def gone():
        try:
            return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True
    check(wait_for(gone, 10), "the tray host ended")
    return argv


def embedded_icon(seconds=30):
    """The tray icon's centre once it is embedded (trayer embeds slowly on a
    loaded machine); when it never is, the screen's windows go to the log."""
    icon = wait_for(tray_icon_center, seconds)
    if icon is None:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
        print("no embedded icon; the screen's windows:\n" + tree[-6000:], flush=True)
    return icon


def stop(app):
    app.send_signal(signal.SIGTERM)
    try:
        out, err = app.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        app.kill()
        out, err = app.communicate()
    return app.returncode, err


# ---------------------------------------------------------------- scenarios


def scenario_startup():
    for args in (["--start-hidden", "--x"], ["--foo"]):
        r = run(*args)
        check(r.returncode == 1, f"{args}: exit {r.returncode}")
        check("VPN Tolvek desktop: unsupported desktop argument" in r.stderr, f"{args}: {r.stderr!r}")
    r = run()
    check(r.returncode == 0, f"no audit session: exit {r.returncode} {r.stderr!r}")
    check(not glob.glob(os.path.join(runtime_dir(), "*.lock")), "no audit session: a lock was made")
    enter_session()
    no_display = dict(os.environ)
    no_display.pop("DISPLAY", None)
    no_display.pop("WAYLAND_DISPLAY", None)
    r = run(env=no_display)
    check(r.returncode == 1 and "VPN Tolvek desktop: desktop_display_unavailable" in r.stderr, f"no display: {r.returncode} {r.stderr!r}")
    # An uninstall holds the guard's write lock: no start, also hidden.
    guard = glob.glob(os.path.join(os.environ["VPNTOLVEK_SYSTEM_ROOT"], "var/lib/VpnTolvekUninstallGuards/*/uninstall.lock"))[0]
    holder = subprocess.Popen(["/usr/bin/python3", "-c",
                               "import fcntl,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX)\nprint('held',flush=True)\ntime.sleep(60)",
                               guard], stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    for args in ([], ["--start-hidden"]):
        r = run(*args)
        check(r.returncode == 1 and "VPN Tolvek desktop: desktop_uninstall_in_progress" in r.stderr, f"guard locked {args}: {r.stderr!r}")
    holder.kill()
    holder.wait()
    moved = guard + ".away"
    os.rename(guard, moved)
    r = run()
    check(r.returncode == 1 and "VPN Tolvek desktop: desktop_uninstall_guard_unavailable" in r.stderr, f"no guard: {r.stderr!r}")
    os.rename(moved, guard)

    app = start()
    hooks = Hooks(since=last_start)
    check(wait_for(lambda: "main" in hooks.visible(), 10), "visible start shows main")
    screenshot("startup-visible.png")
    hooks.loaded()
    code, err = stop(app)
    check(code == 0, f"SIGTERM ends with 0, got {code}: {err[-500:]}")
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    check(hooks.visible() == [], f"hidden start shows {hooks.visible()}")
    code, _ = stop(app)
    check(code == 0, "hidden: SIGTERM ends with 0")


def scenario_single_instance():
    enter_session()
    first = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    r = run("--start-hidden")
    check(r.returncode == 0, f"second hidden start: {r.returncode}")
    check(hooks.visible() == [], "a hidden second start shows nothing")
    r = run()
    check(r.returncode == 0, f"second visible start: {r.returncode} {r.stderr!r}")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "the first instance shows its flyout")
    # The window manager focuses the flyout a moment after it is mapped.
    check(wait_for(lambda: xdotool("getactivewindow", "getwindowname") == "VPN Tolvek — Dralvex", 5),
          "main is the active window")
    # A start from a launcher carries its startup notification id: the
    # running instance gets it and shows the flyout under it.
    launched = dict(os.environ, DESKTOP_STARTUP_ID="vt-launcher-4242-host-vpntolvek")
    r = run(env=launched)
    check(r.returncode == 0, f"second start from a launcher: {r.returncode} {r.stderr!r}")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "the launcher's start shows the flyout")
    check(wait_for(lambda: xdotool("getactivewindow", "getwindowname") == "VPN Tolvek — Dralvex", 5),
          "main is the active window after the launcher's start")
    first.kill()
    first.wait()
    again = start("--start-hidden")
    hooks = Hooks(since=last_start)
    check(hooks.loaded() is not None, "after kill -9 the next start runs")
    # A lock held without a listener: the second start gives up after 2 s.
    lock = glob.glob(os.path.join(runtime_dir(), "desktop.s*.lock"))[0]
    stop(again)
    holder = subprocess.Popen(["/usr/bin/python3", "-c",
                               "import fcntl,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.flock(f,fcntl.LOCK_EX)\nprint('held',flush=True)\ntime.sleep(60)",
                               lock], stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    began = time.monotonic()
    r = run()
    took = time.monotonic() - began
    check(r.returncode == 1 and "desktop_activation_unavailable" in r.stderr, f"no listener: {r.returncode} {r.stderr!r}")
    check(took >= 2.0, f"gave up after {took:.2f} s")
    holder.kill()
    holder.wait()
    # Another audit session has an instance of its own beside this one.
    first = start("--start-hidden")
    Hooks(since=last_start).loaded()
    other = subprocess.Popen(in_new_session([APP, "--start-hidden"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    check(wait_for(lambda: len(glob.glob(os.path.join(runtime_dir(), "desktop.s*.activate"))) == 2, 10),
          "two sessions, two instances")
    stop(other)
    stop(first)


def scenario_tray_xembed():
    enter_session()
    edge = os.environ.get("VT_TRAY_EDGE", "bottom")
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    icon = embedded_icon()
    check(icon is not None, "tray icon embedded")
    if not icon:
        _, err = stop(app)
        print("the app's errors:\n" + err[-3000:], flush=True)
        return
    x, y, rect = icon
    composited = os.environ.get("VT_COMPOSITED") == "1"
    suffix = "-composited" if composited else ""
    screenshot(f"tray-{edge}{suffix}-before.png")
    hooks.eval("main", "window.__events = []; const r = window.__VPNTOLVEK_IPC__.receive; "
                       "window.__VPNTOLVEK_IPC__.receive = (t) => { const m = JSON.parse(t); if (m.kind === 'event') window.__events.push(m.event); r(t); }; return true;")
    xdotool("mousemove", str(x), str(y), "click", "1")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "a click maps the flyout")
    time.sleep(0.5)  # let the window manager finish the placement before the picture
    screenshot(f"tray-{edge}{suffix}-open.png")
    geo = window_geometry("VPN Tolvek — Dralvex")
    check(geo is not None, "flyout geometry")
    if geo:
        fx, fy, fw, fh = geo
        # Around the page's panel: the desktop under a compositor, white without one.
        corner = pixel(os.path.join(OUT, f"tray-{edge}{suffix}-open.png"), fx + 2, fy + 2)
        behind = pixel(os.path.join(OUT, f"tray-{edge}{suffix}-before.png"), fx + 2, fy + 2)
        if composited:
            check(corner == behind and corner != (255, 255, 255), f"composited corner {corner}, desktop {behind}")
        else:
            check(corner == (255, 255, 255), f"plain corner {corner}")
        ix, iy, iw, ih = rect
        if edge == "bottom":
            check(fy + fh == iy - 8 or fy + fh <= 1024 - 32 - 8, f"bottom: flyout {geo} icon {rect}")
        elif edge == "top":
            check(fy == iy + ih + 8 or fy >= 32 + 8, f"top: flyout {geo} icon {rect}")
        elif edge == "left":
            check(fx >= ix + iw + 8, f"left: flyout {geo} icon {rect}")
        elif edge == "right":
            check(fx + fw <= ix - 8, f"right: flyout {geo} icon {rect}")
        check(fx >= 0 and fy >= 0 and fx + fw <= 1280 and fy + fh <= 1024, f"inside the screen: {geo}")
    events = hooks.eval("main", "return window.__events")
    # The page may re-place the flyout (its content height) after the activation.
    shell_events = [e for e in events if e in ("flyout_reset", "flyout_pointer_activation")]
    check(shell_events == ["flyout_reset", "flyout_pointer_activation"], f"events {events}")
    xdotool("mousemove", str(x), str(y), "click", "1")
    check(wait_for(lambda: "main" not in hooks.visible(), 5), "a second click hides it")
    time.sleep(0.3)
    check("main" not in hooks.visible(), "it stays hidden")
    before = visible_windows()
    xdotool("mousemove", str(x), str(y), "click", "3")
    check(wait_for(lambda: visible_windows() - before, 5), "a right-button release shows the menu")
    time.sleep(0.3)
    screenshot(f"tray-{edge}{suffix}-menu.png")
    xdotool("key", "Escape")
    check(wait_for(lambda: not (visible_windows() - before), 5), "Escape closes the menu")
    code, _ = stop(app)
    check(code == 0, "SIGTERM ends with 0")


def scenario_engine():
    enter_session()
    app = start()
    hooks = Hooks(since=last_start)
    hooks.loaded()
    context = hooks.eval("main", "const r = await window.webkit.messageHandlers.invoke.postMessage({command: 'get_shell_context', args: {}}); return r;")
    check(isinstance(context, dict) and context.get("ok", {}).get("surface") == "main"
          and context["ok"]["mode"] == "dralvexFlyout" and context["ok"]["target"] == {"section": "diagnostics", "resourceId": None, "create": False}
          and isinstance(context["ok"]["maxFlyoutHeight"], (int, float)), f"shell context {context}")
    # The policy in force, as the engine reports a violation of it (a fetch is
    # not among the allowed connections).
    csp = hooks.eval("main", "const seen = []; document.addEventListener('securitypolicyviolation', (e) => seen.push(e.originalPolicy)); "
                             "try { await fetch('vpntolvek://localhost/index.html'); } catch (e) {} "
                             "await new Promise(r => setTimeout(r, 100)); return seen;")
    expected_start = "default-src 'self'; script-src 'self' 'sha256-"
    expected_end = ("'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost; "
                    "object-src 'none'; base-uri 'none'; frame-src 'none'")
    check(isinstance(csp, list) and csp and all(p.startswith(expected_start) and p.endswith(expected_end) for p in csp),
          f"CSP {csp}")
    blocked = hooks.eval("main", "window.__inline = false; const s = document.createElement('script'); s.textContent = 'window.__inline = true'; document.head.appendChild(s); await new Promise(r => setTimeout(r, 50)); return window.__inline;")
    check(blocked is False, f"an inline script ran: {blocked}")
    check(hooks.eval("main", "return window.localStorage === null || window.localStorage === undefined;") is True, "no localStorage")
    hooks.eval("main", "location.href = 'https://vpntolvek.invalid/'; return true;")
    time.sleep(0.3)
    check(hooks.eval("main", "return location.href") == "vpntolvek://localhost/index.html", "navigation away refused")
    unknown = hooks.eval("main", "try { await window.webkit.messageHandlers.invoke.postMessage({command: 'nope', args: {}}); return 'answered'; } catch (e) { return String(e.message || e); }")
    check(unknown == "unknown command", f"unknown command: {unknown}")
    # An auxiliary window opened from the flyout, shown at the latest after 750 ms.
    opened = hooks.eval("main", "return await window.webkit.messageHandlers.invoke.postMessage({command: 'shell_action', args: {action: {type: 'openAuxiliary', target: {section: 'settings'}}}});")
    check(opened == {"ok": None}, f"openAuxiliary {opened}")
    check(wait_for(lambda: "auxiliary-settings" in hooks.visible(), 3), "settings window shown")
    bad = hooks.eval("main", "return await window.webkit.messageHandlers.invoke.postMessage({command: 'shell_action', args: {action: {type: 'setFlyoutContentHeight', height: 231.5}}});")
    check(bad == {"err": "desktop_shell_action_invalid"}, f"231.5: {bad}")
    time.sleep(0.5)
    screenshot("auxiliary-settings.png")
    geo = window_geometry("Sobre o aplicativo — VPN Tolvek")
    check(geo is not None, "auxiliary window titled")
    if geo:
        context_menus("auxiliary-settings", geo)
    page_snapshot(hooks, "main", "engine-main.png")
    # A snapshot the bridge's worker hands over lands on the loop later; its
    # failure still gets its line.
    check(hooks.ask(op="emit_off_loop", label="gone") == {"ok": True}, "emit from another thread")
    # The app's own: other programs on the machine may run web processes too.
    procs = [str(p) for p in descendants(app.pid) if open_text(f"/proc/{p}/comm").strip() == "WebKitWebProces"]
    check(len(procs) == 1, f"web processes: {procs}")
    # The web process dies: the pages load again and answer.
    if len(procs) == 1:
        os.kill(int(procs[0]), signal.SIGKILL)
        check(wait_for(lambda: hooks.eval("main", "return document.readyState === 'complete' && !!window.__VPNTOLVEK_IPC__") is True, 15),
              "main reloads after its web process died")
    code, err = stop(app)
    check(code == 0, "SIGTERM ends with 0")
    check("desktop_snapshot_emit_failed: window gone not found\n" in err, f"the late emission's failure: {err[-800:]!r}")


def context_menus(label, geo):
    """No menu on plain text; the edit items in a text field."""
    wx, wy, _, _ = geo
    hooks = Hooks.current
    text_at = hooks.eval(label, "const all = [...document.querySelectorAll('h1, h2, h3, p, span, dt, dd, li')];"
                                "const e = all.find((n) => n.textContent.trim() && n.getBoundingClientRect().width > 20);"
                                "if (!e) return null; const r = e.getBoundingClientRect();"
                                "return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)];")
    check(isinstance(text_at, list), f"plain text in {label}: {text_at}")
    if isinstance(text_at, list):
        before = visible_windows()
        xdotool("mousemove", str(wx + text_at[0]), str(wy + text_at[1]), "click", "3")
        time.sleep(0.7)
        screenshot("context-plain-text.png")
        menu = visible_windows() - before
        check(not menu, "no menu on plain text")
        if menu:
            xdotool("key", "Escape")  # with no menu open the page would take it as "close"
    field_at = hooks.eval(label, "const t = document.createElement('textarea'); t.value = 'texto de exemplo';"
                                 "t.style.cssText = 'position:fixed;left:24px;top:24px;width:220px;height:48px;z-index:2147483647';"
                                 "document.body.appendChild(t); t.focus(); t.select(); return [60, 40];")
    check(isinstance(field_at, list), f"a text field in {label}: {field_at}")
    if not isinstance(field_at, list):
        return
    def menu_on_field(what, picture):
        # Right-click on the field, record the engine's menu, close it again.
        before = visible_windows()
        xdotool("mousemove", str(wx + field_at[0]), str(wy + field_at[1]), "click", "3")
        check(wait_for(lambda: visible_windows() - before, 5), f"a menu in {what}")
        time.sleep(0.3)
        screenshot(picture)
        xdotool("key", "Escape")
        wait_for(lambda: not (visible_windows() - before), 5)

    menu_on_field("a text field", "context-field.png")
    # A rich field: the engine offers "paste as plain text" there too.
    hooks.eval(label, "document.querySelector('textarea').remove(); const d = document.createElement('div');"
                      "d.contentEditable = 'true'; d.textContent = 'texto rico';"
                      "d.style.cssText = 'position:fixed;left:24px;top:24px;width:220px;height:48px;z-index:2147483647;background:#fff;border:1px solid #888';"
                      "document.body.appendChild(d); d.focus(); document.getSelection().selectAllChildren(d); return true;")
    menu_on_field("a rich text field", "context-rich-field.png")


def scenario_tray_restart():
    """The XEmbed tray host ends and comes back: the icon embeds again and works.
    In between, a second start places the flyout without the icon's window,
    which went with the host."""
    enter_session()
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    icon = embedded_icon()
    check(icon is not None, "tray icon embedded")
    if icon:
        x, y, _ = icon
        xdotool("mousemove", str(x), str(y), "click", "1")
        check(wait_for(lambda: "main" in hooks.visible(), 5), "a click on the icon maps the flyout")
        xdotool("mousemove", str(x), str(y), "click", "1")
        check(wait_for(lambda: "main" not in hooks.visible(), 5), "a second click hides it")
    argv = restart_tray_host()
    check(wait_for(lambda: tray_icon_center() is None, 10), "the icon left with its host")
    check(app.poll() is None, "the app runs on without a tray host")
    r = run()
    check(r.returncode == 0, f"second start without a host: {r.returncode} {r.stderr!r}")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "the second start shows the flyout")
    check(app.poll() is None, "the app runs on after placing the flyout")
    # A click on the desktop takes the focus away, which hides the flyout.
    xdotool("mousemove", "200", "200", "click", "1")
    check(wait_for(lambda: "main" not in hooks.visible(), 5), "focus elsewhere hides the flyout")
    host = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    icon = embedded_icon()
    check(icon is not None, "the icon embeds in the new host")
    if icon:
        x, y, _ = icon
        xdotool("mousemove", str(x), str(y), "click", "1")
        check(wait_for(lambda: "main" in hooks.visible(), 5), "a click on the new icon maps the flyout")
        time.sleep(0.3)
        screenshot("tray-restarted-open.png")
    code, _ = stop(app)
    check(code == 0, "SIGTERM ends with 0")
    host.terminate()
    host.wait(timeout=10)


def sni_registered(item):
    return item in gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                         "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                         "RegisteredStatusNotifierItems").stdout


def start_sni_host():
    """gtk-sni-tray-standalone with its own watcher, once its host has registered
    with that watcher. The program starts its watcher and its host on two bus
    connections at once, and now and then the host asks for the watcher before
    the watcher holds its name: the program then exits a moment after the
    watcher took the name. Such a start is made again (three starts at most)."""
    def host_registered():
        return "true" in gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                               "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                               "IsStatusNotifierHostRegistered").stdout
    for _ in range(3):
        host = subprocess.Popen(["gtk-sni-tray-standalone", "--watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: host.poll() is not None or host_registered(), 30) and host.poll() is None:
            return host
        host.kill()
        host.wait()
    check(False, "the StatusNotifier host started")
    return None


def scenario_tray_late_watcher():
    """No tray host at start: one line, the app runs; a watcher that appears
    later (and again after it was restarted) gets the item."""
    enter_session()
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    item = f"org.kde.StatusNotifierItem-{app.pid}-1"
    watcher = start_sni_host()
    if not watcher:
        stop(app)
        return
    check(wait_for(lambda: sni_registered(item), 30), "registered once a watcher appeared")
    activate = ["--dest", item, "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate"]
    gdbus(*activate, "1200", "1000")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "Activate shows the flyout")
    gdbus(*activate, "1200", "1000")
    check(wait_for(lambda: "main" not in hooks.visible(), 5), "a second Activate hides it")
    watcher.terminate()
    watcher.wait(timeout=10)
    check(app.poll() is None, "the app runs on when the watcher ends")
    watcher = start_sni_host()
    if not watcher:
        stop(app)
        return
    check(wait_for(lambda: sni_registered(item), 30), "registered again with a restarted watcher")
    code, err = stop(app)
    check(code == 0, f"SIGTERM ends with 0, got {code}")
    check(err.count("desktop_tray status=unavailable") == 1, f"one unavailable line: {err[-800:]!r}")
    watcher.terminate()
    watcher.wait(timeout=10)


def scenario_tray_late_xembed():
    """No tray host at start; an XEmbed tray started afterwards gets the icon,
    and a click on it maps the flyout."""
    enter_session()
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    # The app has looked for a host and found none before the tray starts.
    time.sleep(1)
    check(tray_icon_center() is None, "no icon without a host")
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                             "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false",
                             "--tint", "0x303030"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    icon = embedded_icon()
    check(icon is not None, "the icon embeds in the tray that started later")
    if icon:
        x, y, _ = icon
        xdotool("mousemove", str(x), str(y), "click", "1")
        check(wait_for(lambda: "main" in hooks.visible(), 5), "a click on the icon maps the flyout")
        time.sleep(0.3)
        screenshot("tray-late-xembed-open.png")
    code, err = stop(app)
    check(code == 0, f"SIGTERM ends with 0, got {code}")
    check(err.count("desktop_tray status=unavailable") == 1, f"one unavailable line: {err[-800:]!r}")
    tray.terminate()
    tray.wait(timeout=10)


def scenario_exit_socket():
    enter_session()
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    sockets = glob.glob(os.path.join(os.environ["VPNTOLVEK_SYSTEM_ROOT"], f"run/user/{os.getuid()}/vpntolvek/UninstallExit.v1.s*.p{app.pid}"))
    if not sockets:
        # The wrapper shell exec'd the app, so the pid is the app's own.
        sockets = glob.glob(os.path.join(os.environ["VPNTOLVEK_SYSTEM_ROOT"], f"run/user/{os.getuid()}/vpntolvek/UninstallExit.v1.s*.p*"))
    check(len(sockets) == 1, f"exit sockets {sockets}")
    if not sockets:
        return
    client = os.path.join(os.environ["VT_PEERS_DIR"], "exit_socket_client.py")
    answer = subprocess.run(["/usr/bin/python3", client, sockets[0], "565455580101"], capture_output=True, text=True).stdout.strip()
    check(answer == "565455410101", f"answer {answer}")
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        app.kill()
    check(app.returncode == 0, f"exit code {app.returncode}")
    check(not os.path.exists(sockets[0]), "socket gone")


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)


def scenario_tray_sni():
    enter_session()
    app = start("--start-hidden")
    hooks = Hooks(since=last_start)
    hooks.loaded()
    item = f"org.kde.StatusNotifierItem-{app.pid}-1"
    registered = wait_for(lambda: item in gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                                                "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                                "RegisteredStatusNotifierItems").stdout, 10)
    check(registered, "the item is registered with the watcher")
    activate = ["--dest", item, "--object-path", "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate"]
    gdbus(*activate, "1200", "1000")
    check(wait_for(lambda: "main" in hooks.visible(), 5), "Activate shows the flyout")
    time.sleep(0.5)
    screenshot("sni-open.png")
    gdbus(*activate, "1200", "1000")
    check(wait_for(lambda: "main" not in hooks.visible(), 5), "a second Activate hides it")
    reply = gdbus("--dest", item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
    layout = reply.stdout
    if not layout:
        print("GetLayout:", reply.stderr, flush=True)
    check("Abrir" in layout and "Fechar aplicativo" in layout and layout.index("Abrir") < layout.index("Fechar aplicativo"),
          f"menu layout {layout!r}")
    # The exit item is the second child of the root.
    import re
    ids = [int(m) for m in re.findall(r"\((\d+), \{[^}]*'label': <'(?:Abrir|Fechar aplicativo)'>", layout)]
    check(len(ids) == 2, f"menu ids {ids}")
    if len(ids) == 2:
        gdbus("--dest", item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
              str(ids[1]), "clicked", "<0>", "0")
        try:
            app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            app.kill()
        check(app.returncode == 0, f"menu exit ends with {app.returncode}")
    else:
        stop(app)


SCENARIOS = {
    "tray_sni": scenario_tray_sni,
    "startup": scenario_startup,
    "single_instance": scenario_single_instance,
    "tray_xembed": scenario_tray_xembed,
    "engine": scenario_engine,
    "exit_socket": scenario_exit_socket,
    "tray_restart": scenario_tray_restart,
    "tray_late_watcher": scenario_tray_late_watcher,
    "tray_late_xembed": scenario_tray_late_xembed,
}

try:
    SCENARIOS[SCENARIO]()
finally:
    for report in sorted(glob.glob(SANITIZER_LOG + ".*")):
        check(False, f"sanitizer report {report}:\n{open_text(report)[-8000:]}")
print("FAILED" if failures else "PASSED", SCENARIO, flush=True)
sys.exit(1 if failures else 0)
