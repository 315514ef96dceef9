#!/usr/bin/python3
"""The page in the desktop app's own engine against the same page in Chromium.

    engine_fixtures.py APP WEB_DIR OUT        (inside tests/peers/desktop_session)

WEB_DIR is components/desktop/web; DESKTOP_WEB_DIST names the built page.
The fixtures are WEB_DIR/e2e/engine-fixtures.json. First Playwright renders
each in Chromium (e2e/engine-parity.spec.ts, shots in OUT/chromium), then the
test build APP renders each: the snapshot pushed through the test hooks with
a sequence above any of the app's own, the resources window opened through
the page's shell action, the fixture's steps run in the page. Its PNGs go to
OUT/engine. For each fixture the texts must be equal and a coarse pixel
comparison (cells of 8 x 8 pixels, grey levels) must find the two alike:
fonts and focus rings may differ, a moved block or a missing line may not.
Each engine picture is also compared with the Chromium shot of every other
fixture of its window: those must be told apart, or the comparison says
nothing.
"""

import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import Checks, Hooks, enter_session, start_app, stop_app, wait_for  # noqa: E402

APP, WEB, OUT = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
CHROMIUM, ENGINE = os.path.join(OUT, "chromium"), os.path.join(OUT, "engine")
FIXTURES = json.load(open(os.path.join(WEB, "e2e/engine-fixtures.json")))
RUNNER = open(os.path.join(WEB, "e2e/engine-steps.js")).read()
WORDS = open(os.path.join(WEB, "e2e/engine-text.js")).read()
LABELS = {"main": "main", "resources": "auxiliary-resources"}
CELL = 8
# A cell differs when the two mean grey levels (0..255) are further apart ...
CELL_LEVELS = 40
# ... and two pictures differ when more than this share of the cells that
# hold anything (a level below INK in either) does, or when a side is longer
# by more than SIZE_SLACK pixels and 2 %. The Chromium shot is first scaled
# to the engine picture's size: rows a pixel taller add up down a list.
INK = 235
INK_SHARE = 0.08
SIZE_SLACK = 4
# Above every sequence the app itself gives out in a run.
SEQUENCE = 18446744073709551000
check = Checks()


def chromium_half():
    env = dict(os.environ, DESKTOP_WEB_PARITY_OUT=CHROMIUM, DESKTOP_WEB_OUTPUT=os.path.join(OUT, "playwright"))
    run = subprocess.run([os.path.join(WEB, "e2e/run.sh"), "engine-parity"], cwd=WEB, env=env,
                         capture_output=True, text=True, timeout=600)
    if not check(run.returncode == 0, "the Chromium shots"):
        print(run.stdout[-3000:], run.stderr[-2000:], flush=True)
        return False
    return True


def grey_cells(path, width, height, scale_to=None):
    """The picture on white (scaled to scale_to first, if given), cut or
    padded with white to width x height, as mean grey levels of CELL x CELL
    cells, row by row."""
    cols, rows = -(-width // CELL), -(-height // CELL)
    scale = ["-resize", f"{scale_to[0]}x{scale_to[1]}!"] if scale_to else []
    raw = subprocess.run(
        ["/usr/bin/convert", path, "-background", "white", "-alpha", "remove", "-alpha", "off", *scale,
         "-gravity", "northwest", "-extent", f"{cols * CELL}x{rows * CELL}", "-colorspace", "Gray",
         "-filter", "box", "-resize", f"{cols}x{rows}!", "-depth", "8", "gray:-"],
        capture_output=True, timeout=60, check=True).stdout
    return list(raw)


def picture_size(path):
    out = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], capture_output=True, text=True,
                         timeout=30, check=True).stdout.split()
    return int(out[0]), int(out[1])


def compare(engine_png, chromium_png):
    """(alike, share of the inked cells that differ, the two sizes)."""
    ew, eh = picture_size(engine_png)
    cw, ch = picture_size(chromium_png)
    a = grey_cells(engine_png, ew, eh)
    b = grey_cells(chromium_png, ew, eh, scale_to=(ew, eh))
    inked = sum(1 for x, y in zip(a, b) if min(x, y) < INK)
    differing = sum(1 for x, y in zip(a, b) if abs(x - y) > CELL_LEVELS)
    share = differing / max(1, inked)

    def near(x, y):
        return abs(x - y) <= max(SIZE_SLACK, 0.02 * max(x, y))
    alike = share <= INK_SHARE and near(ew, cw) and near(eh, ch)
    return alike, share, (ew, eh), (cw, ch)


def settled_text(hooks, label, parts):
    return hooks.wait_text(label, *parts, seconds=15)


def holds_the_flyout(hooks, label):
    """Whether the window has grown to hold the whole flyout. The native
    window follows the page's report of its height, which on a loaded
    machine lands after the page has drawn; a snapshot before that would
    cut the flyout at the old height."""
    return hooks.eval(label, "const e = document.querySelector('.flyout'); "
                             "return !e || e.getBoundingClientRect().bottom <= window.innerHeight + 1;") is True


def render(hooks, fixture, index):
    label = LABELS[fixture["surface"]]
    snapshot = json.load(open(os.path.join(WEB, "tests/fixtures/snapshots", fixture["snapshot"] + ".json")))
    snapshot["sequence"] = str(SEQUENCE + 10 * index)
    if fixture["surface"] == "resources":
        answer = hooks.shell_action({"type": "openAuxiliary", "target": {
            "section": "resources", "resourceId": fixture.get("resourceId"), "create": fixture.get("create", False)}})
        check(answer == {"ok": None}, f"{fixture['name']}: openAuxiliary answered {answer}")
        check(wait_for(lambda: label in hooks.visible(), 10), f"{fixture['name']}: the resources window is shown")
        check(hooks.loaded(label), f"{fixture['name']}: the resources window loaded")
    hooks.ask(op="push", snapshot=snapshot)
    if not check(settled_text(hooks, label, fixture["expect"]), f"{fixture['name']}: texts {fixture['expect']}"):
        print(hooks.text(label), flush=True)
        return None
    if fixture.get("steps"):
        ran = hooks.eval(label, f"return await ({RUNNER})({json.dumps(fixture['steps'])});")
        check(ran is True, f"{fixture['name']}: steps {ran}")
        check(settled_text(hooks, label, fixture.get("after", [])), f"{fixture['name']}: after the steps {fixture.get('after')}")
    # The comparison below tells a window that never grew from a cut picture.
    if fixture["surface"] == "main":
        wait_for(lambda: holds_the_flyout(hooks, label), 10)
    # Two frames after the last change, as the Chromium half waits.
    hooks.eval(label, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
    box = hooks.eval(label, "const e = document.querySelector('.flyout'); const r = e && e.getBoundingClientRect(); "
                            "return r ? {x: r.x, y: r.y, width: r.width, height: r.height} : null;"
                     if fixture["surface"] == "main" else "return null;")
    whole = os.path.join(ENGINE, fixture["name"] + ".view.png")
    check(hooks.snapshot(label, whole), f"{fixture['name']}: engine snapshot")
    picture = os.path.join(ENGINE, fixture["name"] + ".png")
    if box:
        x, y = round(box["x"]), round(box["y"])
        w, h = round(box["width"]), round(box["height"])
        subprocess.run(["/usr/bin/convert", whole, "-crop", f"{w}x{h}+{x}+{y}", "+repage", picture], check=True, timeout=60)
    else:
        os.replace(whole, picture)
    text = hooks.eval(label, f"return ({WORDS})();")
    # The next fixture gets a new window; one with an open editor stays (the
    # shell refuses to close it) and the app's end takes it.
    if fixture["surface"] == "resources" and hooks.shell_action({"type": "closeAuxiliary"}, label) == {"ok": None}:
        wait_for(lambda: label not in hooks.visible(), 10)
    return text


def main():
    # Pictures of an earlier run must not count.
    for folder in (CHROMIUM, ENGINE):
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(ENGINE, exist_ok=True)
    if not chromium_half():
        return check.finish("engine_fixtures")
    enter_session()
    app = start_app(APP)
    hooks = Hooks()
    check(hooks.loaded(), "main loaded")
    # The page has its first snapshot from the app before the fixtures come.
    check(wait_for(lambda: (t := hooks.text("main")) and "Conectando ao serviço…" not in t, 15), "main left its start text")
    texts = {}
    for index, fixture in enumerate(FIXTURES):
        texts[fixture["name"]] = render(hooks, fixture, index)
    code, err = stop_app(app)
    check(code == 0, f"SIGTERM ends the app with 0, got {code}: {err[-500:]}")

    for fixture in FIXTURES:
        name = fixture["name"]
        engine_png, chromium_png = os.path.join(ENGINE, name + ".png"), os.path.join(CHROMIUM, name + ".png")
        if texts.get(name) is None or not os.path.exists(engine_png) or not os.path.exists(chromium_png):
            check(False, f"{name}: both pictures")
            continue
        chromium = json.load(open(os.path.join(CHROMIUM, name + ".json")))
        check(texts[name] == chromium["text"], f"{name}: engine text {texts[name]!r} != Chromium text {chromium['text']!r}")
        alike, share, esize, csize = compare(engine_png, chromium_png)
        print(f"{name}: {share:.1%} of the inked cells differ, engine {esize}, Chromium {csize}", flush=True)
        check(alike, f"{name}: the engine picture differs from the Chromium shot")
        for other in FIXTURES:
            if other is fixture or other["surface"] != fixture["surface"]:
                continue
            alike_other, share, _, _ = compare(engine_png, os.path.join(CHROMIUM, other["name"] + ".png"))
            print(f"  against {other['name']}: {share:.1%}", flush=True)
            check(not alike_other, f"{name} against {other['name']}: only {share:.1%} of cells differ")
    return check.finish("engine_fixtures")


sys.exit(main())
