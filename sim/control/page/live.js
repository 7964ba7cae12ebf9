// ptz-sim's live view: the unit as the simulator says it is, drawn from the
// events of /api/events, and moved between them at the axes' own rates so
// that the picture runs smoothly and stops where the simulator stopped it.
"use strict";

const $ = (id) => document.getElementById(id);
const kMaxCalls = 50;

// Told by the simulator in its "hello": each axis's range and rate, the
// methods and the status code names.
let axes = null;
let codes = [];
// On a manual clock the unit moves only when the clock is moved on: nothing
// is moved on between events.
let manualClock = false;
// What the last event said, and when it came (performance.now()).
let unit = null;
let unitAt = 0;
const shown = new Set();  // call numbers in the list

// "+1.5", "-0.3", and "+0.0" for anything that rounds to zero: never "-0.0".
function at(value, digits) {
  const text = value.toFixed(digits);
  return Number(text) === 0 ? `+${(0).toFixed(digits)}` : (value < 0 ? "" : "+") + text;
}

// What the page last drew, per element and property: a frame touches only
// what changed, so that a still unit costs the browser nothing.
const drawn = new Map();
function put(id, property, value, apply) {
  const key = `${id}.${property}`;
  if (drawn.get(key) === value) return;
  drawn.set(key, value);
  apply($(id), value);
}
const setText = (id, text) => put(id, "text", text, (element, value) => { element.textContent = value; });
const setAttr = (id, name, value) => put(id, name, value, (element, v) => element.setAttribute(name, v));
const setWidth = (id, percent) => put(id, "width", percent, (element, v) => { element.style.width = v; });
const setClass = (id, name, on) => put(id, `class ${name}`, on, (element, v) => element.classList.toggle(name, v));

// Where an axis is now: where it was said to be, moved on at its rate (on
// a real clock).
function position(name) {
  const axis = axes[name];
  const moving = manualClock ? 0 : unit.motion[name] || 0;
  const seconds = (performance.now() - unitAt) / 1000;
  return Math.min(axis.max, Math.max(axis.min, unit[name] + moving * axis.rate * seconds));
}

// A wedge, or an arc, around the origin: angles in degrees, 0 up, clockwise.
function polar(radius, degrees) {
  const radians = (degrees * Math.PI) / 180;
  return `${(radius * Math.sin(radians)).toFixed(2)} ${(-radius * Math.cos(radians)).toFixed(2)}`;
}
function arc(radius, from, to) {
  const large = Math.abs(to - from) > 180 ? 1 : 0;
  return `M ${polar(radius, from)} A ${radius} ${radius} 0 ${large} 1 ${polar(radius, to)}`;
}

// The field of view narrows as the zoom rises: 60° wide at 1×.
function fieldOfView(zoom) {
  return 60 / zoom;
}

// A head's line from the origin, `radius` long, pointing at `degrees`.
function pointAt(id, radius, degrees) {
  const [x, y] = polar(radius, degrees).split(" ");
  setAttr(id, "x2", x);
  setAttr(id, "y2", y);
}

function arrowFor(motion, positive, negative) {
  return motion > 0 ? positive : motion < 0 ? negative : "";
}

function draw() {
  if (axes && unit) {
    const pan = position("pan");
    const tilt = position("tilt");
    const zoom = position("zoom");
    const fov = fieldOfView(zoom);
    pointAt("pan-head", 40, pan);
    setAttr("fov", "d", `M 0 0 L ${polar(100, pan - fov / 2)} A 100 100 0 0 1 ${polar(100, pan + fov / 2)} Z`);
    // From the side, 0° looks right and +90° straight up.
    pointAt("tilt-head", 60, 90 - tilt);
    setText("pan-value", `${at(pan, 1)}°`);
    setText("tilt-value", `${at(tilt, 1)}°`);
    setText("zoom-value", `${zoom.toFixed(1)}×`);
    setText("fov-value", `${fov.toFixed(1)}°`);
    setWidth("zoom-bar", `${((100 * (zoom - axes.zoom.min)) / (axes.zoom.max - axes.zoom.min)).toFixed(2)}%`);
    setText("focus-value", `${unit.focus}`);
    setWidth("focus-bar", `${((100 * (unit.focus - axes.focus.min)) / (axes.focus.max - axes.focus.min)).toFixed(2)}%`);
    setText("light-value", unit.light ? "on" : "off");
    for (const glow of ["top-glow", "side-glow"]) setClass(glow, "on", unit.light);
    const m = unit.motion;
    setText("pan-arrow", arrowFor(m.pan, "↻", "↺"));
    setText("tilt-arrow", arrowFor(m.tilt, "↑", "↓"));
    setText("zoom-arrow", arrowFor(m.zoom, "+", "−"));
    const moving = ["pan", "tilt", "zoom"]
      .filter((name) => m[name])
      .map((name) => `${name} ${m[name] > 0 ? "+" : "−"}${axes[name].rate}${name === "zoom" ? "×" : "°"}/s`);
    setText("motion-text", moving.length ? moving.join(", ") : "still");
  }
  requestAnimationFrame(draw);
}

// `t`: the simulator's time when it was so; shown on a manual clock, whose
// time moves only in steps.
function setUnit(next, t) {
  unit = next;
  unitAt = performance.now();
  setText("clock-value", manualClock ? `manual, t ${(t / 1000).toFixed(3)} s` : "real");
}

// The argument as the text log spells it: "posi", "on", "-5", "true".
function describe(call) {
  const argument = call.argument;
  const outcome = call.ok ? String(call.state) : `${call.code} ${codes[call.code] || ""}: ${call.message}`;
  return `#${call.n} ${call.method} ${argument} → ${outcome}`;
}

function addCall(call) {
  if (shown.has(call.n)) return;
  shown.add(call.n);
  const item = document.createElement("li");
  item.textContent = describe(call);
  item.className = call.ok ? "" : "failed";
  item.dataset.n = call.n;
  // Newest first: in before the first older one.
  const list = $("call-list");
  const before = [...list.children].find((other) => Number(other.dataset.n) < call.n);
  list.insertBefore(item, before || null);
  while (list.children.length > kMaxCalls) {
    shown.delete(Number(list.lastChild.dataset.n));
    list.lastChild.remove();
  }
}

function fillSelect(select, entries) {
  select.replaceChildren(...entries.map(([value, text]) => new Option(text, value)));
}

// A request to the control plane: its answer's JSON, or null with the
// reason shown where the page's controls say what happened.
async function ask(method, path, body) {
  try {
    const init = { method };
    if (method !== "GET") {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body || {});
    }
    const response = await fetch(path, init);
    const answer = await response.json();
    if (!response.ok) {
      $("control-status").textContent = `${method} ${path}: ${answer.error}`;
      return null;
    }
    return answer;
  } catch (error) {
    $("control-status").textContent = `${method} ${path}: cannot reach ptz-sim (${error.message})`;
    return null;
  }
}

// The methods a fault is set for: a call of one may have counted it down.
let faultMethods = new Set();
function showFaults(faults) {
  faultMethods = new Set(Object.keys(faults));
  // A method's entries: one alone, or a list tried in order.
  const entry = (f) =>
    (f.state === false ? "refused" : f.code ? `${f.code} ${f.name}` : "held") +
    `${f.delay_ms ? ` ${f.code || f.state === false ? "after " : ""}${f.delay_ms} ms` : ""}` +
    `${f.argument ? ` ${f.argument}` : ""}${f.after ? ` after ${f.after}` : ""}` +
    `${f.times ? ` ×${f.times}` : ""}`;
  const text = Object.entries(faults).map(([method, f]) =>
    `${method} ${[].concat(f).map(entry).join(", then ")}`);
  $("faults").textContent = text.length ? text.join(", ") : "none";
}

async function refreshFaults() {
  refreshing = null;
  const faults = await ask("GET", "/api/faults");
  if (faults) showFaults(faults);
}

// A call of a method with a fault may have counted it down or spent it:
// the list is read again, once for a burst of them.
let refreshing = null;
function refreshFaultsSoon() {
  refreshing = refreshing || setTimeout(refreshFaults, 200);
}

// A change, sent as JSON: what the control plane takes from its own page.
// What it changed comes back as events, as any other client's change does.
async function change(method, path, body) {
  if (!(await ask(method, path, body))) return;
  $("control-status").textContent = `${method} ${path}: done`;
}

// The call list anew: the history's last calls, after it was cleared. The
// service going down and coming back is kept among them, shown apart.
function showCalls(calls) {
  $("call-list").replaceChildren();
  shown.clear();
  calls.filter((call) => !call.event).forEach(addCall);
}

// Whether the driver service serves, as GET /api/service says.
function showService(service) {
  $("service-value").textContent = service.serving ? "serving"
    : service.back_at === null ? "service down"
    : `service down, back at t ${service.back_at} ms`;
  $("service-value").className = service.serving ? "" : "failed";
}

async function refreshService() {
  const service = await ask("GET", "/api/service");
  if (service) showService(service);
}

function showConnection(text, className) {
  $("connection").textContent = text;
  $("connection").className = className;
}

// EventSource gives up on a refusal without its reason: ask once more, and
// show what ptz-sim says (the viewers' limit, say). A stream that opens
// instead is let go at once; the retry that follows takes its place.
async function whyRefused() {
  const abort = new AbortController();
  try {
    const response = await fetch("/api/events", { signal: abort.signal });
    if (!response.ok) {
      const answer = await response.json();
      showConnection(`refused: ${answer.error}`, "reconnecting");
    }
  } catch (error) {
    showConnection("reconnecting", "reconnecting");  // down or restarting
  } finally {
    abort.abort();
  }
}

// The stream open now, if any: a hidden page gives its viewer's place up.
let events = null;

// A call's JSON, with a whole number too large for a double (focus steps
// can be) kept as its digits rather than rounded.
function parseCall(data) {
  return JSON.parse(keepBigArguments(data));
}
function parseCalls(data) {
  return JSON.parse(keepBigArguments(data)).calls;
}
function keepBigArguments(data) {
  return data.replace(/"steps":(-?\d{16,})/g, '"steps":"$1"');
}

function connect() {
  if (events || document.hidden) return;
  const source = new EventSource("/api/events");
  events = source;
  source.onopen = () => showConnection("live", "live");
  source.onerror = async () => {
    if (source !== events) return;  // closed while hidden
    // The simulator may be restarting. EventSource tries again by itself,
    // unless it has given up (refused, say): then this page does, once it
    // has shown why.
    // A refusal already shown stays until a stream opens.
    if (!$("connection").textContent.startsWith("refused")) showConnection("reconnecting", "reconnecting");
    if (source.readyState !== EventSource.CLOSED) return;
    events = null;
    await whyRefused();
    setTimeout(connect, 1000);
  };
  source.addEventListener("hello", (event) => {
    const hello = JSON.parse(event.data);
    axes = hello.axes;
    codes = hello.codes;
    manualClock = hello.clock === "manual";
    fillSelect($("fault-method"), hello.methods.map((m) => [m, m]));
    fillSelect($("fault-code"), codes.map((name, code) => [code, `${code} ${name}`]).slice(1));
    $("fault-code").value = "14";
    // A simulator met anew (restarted, perhaps): its calls alone.
    $("call-list").replaceChildren();
    shown.clear();
    $("pan-range").setAttribute("d", arc(90, axes.pan.min, axes.pan.max));
    $("tilt-range").setAttribute("d", arc(90, 90 - axes.tilt.max, 90 - axes.tilt.min));
    refreshFaults();
    refreshService();
  });
  // On connecting, the last calls come first ("recent") and then the unit
  // as it is now; from then on, each call brings the unit as it left it.
  source.addEventListener("recent", (event) => {
    const call = parseCall(event.data);
    if (!call.event) addCall(call);
  });
  source.addEventListener("state", (event) => {
    const state = JSON.parse(event.data);
    setUnit(state.unit, state.t);
  });
  // Changes made without a call: by a script, or by this page.
  source.addEventListener("faults", (event) => showFaults(JSON.parse(event.data).faults));
  source.addEventListener("history", (event) => showCalls(parseCalls(event.data)));
  source.addEventListener("service", (event) => showService(JSON.parse(event.data)));
  source.addEventListener("call", (event) => {
    const call = parseCall(event.data);
    if (call.event) return;  // told by its own "service" event
    setUnit(call.unit, call.t);
    addCall(call);
    if (!call.ok || faultMethods.has(call.method)) refreshFaultsSoon();
  });
}

$("reset").addEventListener("click", () => change("POST", "/api/reset"));
$("fault-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const body = { code: Number($("fault-code").value), message: $("fault-message").value };
  if ($("fault-times").value) body.times = Number($("fault-times").value);
  change("PUT", `/api/faults/${$("fault-method").value}`, body);
});
$("fault-clear").addEventListener("click", () => change("DELETE", `/api/faults/${$("fault-method").value}`));

document.addEventListener("visibilitychange", () => {
  if (!document.hidden) return connect();
  if (events) events.close();
  events = null;
  showConnection("paused while hidden", "reconnecting");
});

connect();
requestAnimationFrame(draw);
