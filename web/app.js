// The web twin's page: shows what the virtual board does (LCD, servos, the arm drawn from its
// six angles, plots of the last minute) and plays the Nunchuk. State comes as server-sent
// events from /events; inputs go as POSTs. Plain JS, no libraries.
"use strict";

const JOINTS = ["shoulder_h", "shoulder_v", "cubit", "wrist_v", "wrist_r", "claw"];
const JOINT_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"];
const PLOT_WINDOW_MS = 60000;
// The accelerometer sees 1 g turned by the pitch and roll: zero g reads near mid-scale, 1 g is
// about 200 counts (as the terminal's keys do it).
const ZERO_G = 510, COUNTS_PER_G = 200;
const STICK_STEP = 32, TILT_STEP = 15;

const $ = (id) => document.getElementById(id);
let geometry = null;
let latest = null;
let samples = [];
// The last angles each servo commanded while it pulsed: a servo with no signal holds still.
const lastAngles = [90, 45, 90, 90, 90, 90];

// ---- talking to quilmor-sim ------------------------------------------------------------------

function message(text) { $("message").textContent = text || ""; }

async function post(path, body) {
  try {
    const reply = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": typeof body === "string" ? "text/plain" : "application/json" },
      body: typeof body === "string" ? body : JSON.stringify(body || {}),
    });
    const answer = await reply.json();
    if (!reply.ok) message(answer.error || reply.statusText);
    else message("");
    return reply.ok;
  } catch (error) {
    message("quilmor-sim does not answer: " + error.message);
    return false;
  }
}

// The Nunchuk as the page holds it; every change goes out as one input.
const pad = { x: 128, y: 128, pitch: 0, roll: 0, c: false, z: false, plugged: true };

function accel() {
  const p = pad.pitch * Math.PI / 180, r = pad.roll * Math.PI / 180;
  const count = (g) => Math.max(0, Math.min(1023, Math.round(ZERO_G + g * COUNTS_PER_G)));
  return [count(Math.sin(r) * Math.cos(p)), count(Math.sin(p)), count(Math.cos(r) * Math.cos(p))];
}

// Stick drags come faster than the board needs them: at most one POST in flight, the latest wins.
let stickSending = false, stickPending = false;
async function sendStick() {
  if (stickSending) { stickPending = true; return; }
  stickSending = true;
  do {
    stickPending = false;
    await post("input", { stick: [pad.x, pad.y] });
  } while (stickPending);
  stickSending = false;
}
function setStick(x, y) {
  x = Math.max(0, Math.min(255, Math.round(x)));
  y = Math.max(0, Math.min(255, Math.round(y)));
  if (x === pad.x && y === pad.y) return;
  pad.x = x; pad.y = y;
  drawKnob();
  sendStick();
}
function setTilt(pitch, roll) {
  pad.pitch = Math.max(-90, Math.min(90, pitch));
  pad.roll = Math.max(-90, Math.min(90, roll));
  $("tilt-pitch").value = pad.pitch; $("tilt-roll").value = pad.roll;
  $("tilt-pitch-value").textContent = pad.pitch + "\u00b0";
  $("tilt-roll-value").textContent = pad.roll + "\u00b0";
  post("input", { accel: accel() });
}
function setButtons(c, z) {
  if (c === pad.c && z === pad.z) return;
  pad.c = c; pad.z = z;
  $("button-c").classList.toggle("held", c);
  $("button-z").classList.toggle("held", z);
  post("input", { buttons: { c, z } });
}
function togglePlug() {
  pad.plugged = !pad.plugged;
  $("plug").textContent = pad.plugged ? "unplug Nunchuk" : "plug Nunchuk in";
  post("input", { plug: pad.plugged });
}

// ---- the stick -------------------------------------------------------------------------------

const STICK_RADIUS = 58;  // the knob's travel, in pixels, for a full byte either way
function drawKnob() {
  const dx = (pad.x - 128) / 128 * STICK_RADIUS, dy = -(pad.y - 128) / 128 * STICK_RADIUS;
  $("stick-knob").style.left = (58 + dx) + "px";
  $("stick-knob").style.top = (58 + dy) + "px";
}
function stickFromPointer(event) {
  const box = $("stick").getBoundingClientRect();
  const dx = event.clientX - (box.left + box.width / 2), dy = event.clientY - (box.top + box.height / 2);
  setStick(128 + dx / STICK_RADIUS * 128, 128 - dy / STICK_RADIUS * 128);
}
function setUpStick() {
  const stick = $("stick");
  let dragging = false;
  stick.addEventListener("pointerdown", (e) => { dragging = true; stick.setPointerCapture(e.pointerId); stickFromPointer(e); });
  stick.addEventListener("pointermove", (e) => { if (dragging) stickFromPointer(e); });
  // A real stick springs back to the centre when let go.
  const release = () => { if (dragging) { dragging = false; setStick(128, 128); } };
  stick.addEventListener("pointerup", release);
  stick.addEventListener("pointercancel", release);
  // Mouse events too, for drivers that send no pointer events.
  stick.addEventListener("mousedown", (e) => { if (!dragging) { dragging = true; stickFromPointer(e); } });
  window.addEventListener("mousemove", (e) => { if (dragging) stickFromPointer(e); });
  window.addEventListener("mouseup", release);
}

// ---- keys, as in --interactive ---------------------------------------------------------------

function onKey(event) {
  if (event.target.tagName === "INPUT" && event.target.type !== "range") return;
  const k = event.key;
  const handled = {
    ArrowLeft: () => setStick(pad.x - STICK_STEP, pad.y),
    ArrowRight: () => setStick(pad.x + STICK_STEP, pad.y),
    ArrowUp: () => setStick(pad.x, pad.y + STICK_STEP),
    ArrowDown: () => setStick(pad.x, pad.y - STICK_STEP),
    " ": () => setStick(128, 128),
    w: () => setTilt(pad.pitch + TILT_STEP, pad.roll),
    s: () => setTilt(pad.pitch - TILT_STEP, pad.roll),
    a: () => setTilt(pad.pitch, pad.roll - TILT_STEP),
    d: () => setTilt(pad.pitch, pad.roll + TILT_STEP),
    l: () => setTilt(0, 0),
    c: () => setButtons(!pad.c, pad.z),
    z: () => setButtons(pad.c, !pad.z),
    u: () => togglePlug(),
    r: () => post("input", { reset: true }),
  }[k.length === 1 ? k.toLowerCase() : k];
  if (handled) { handled(); event.preventDefault(); }
}

// ---- a gamepad -------------------------------------------------------------------------------

let gamepadHeld = { c: false, z: false };
function pollGamepad() {
  const pads = navigator.getGamepads ? Array.from(navigator.getGamepads()).filter(Boolean) : [];
  if (pads.length === 0) return;
  const g = pads[0];
  $("gamepad").textContent = "gamepad: " + g.id.slice(0, 40);
  const dead = (v) => (Math.abs(v) < 0.08 ? 0 : v);
  if (g.axes.length >= 2) setStick(128 + dead(g.axes[0]) * 127, 128 - dead(g.axes[1]) * 127);
  if (g.axes.length >= 4) {
    const pitch = Math.round(-dead(g.axes[3]) * 90), roll = Math.round(dead(g.axes[2]) * 90);
    if (pitch !== pad.pitch || roll !== pad.roll) setTilt(pitch, roll);
  }
  const c = !!(g.buttons[0] && g.buttons[0].pressed), z = !!(g.buttons[1] && g.buttons[1].pressed);
  if (c !== gamepadHeld.c || z !== gamepadHeld.z) {
    setButtons(c, z);
    gamepadHeld = { c, z };
  }
}

// ---- what the board shows --------------------------------------------------------------------

function printable(row) {
  let out = "";
  for (const ch of (row || "").padEnd(16).slice(0, 16)) out += ch >= " " && ch <= "~" ? ch : "\u2588";
  return out;
}

function buildJointRows(state) {
  const body = $("joints-body");
  body.textContent = "";
  for (const j of state.joints) {
    const tr = document.createElement("tr");
    tr.id = "joint-" + j.joint;
    for (const [cls, text] of [["", j.title], ["", j.pin], ["num deg", ""], ["num us", ""], ["line", ""]]) {
      const td = document.createElement("td");
      td.className = cls;
      td.textContent = text;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
}

function showState(state) {
  if (!state.joints) return;
  if (latest && state.t_ms < latest.t_ms) samples = [];  // a new run
  if (!latest || $("joints-body").children.length !== state.joints.length) buildJointRows(state);
  latest = state;
  $("lcd-row-0").textContent = printable(state.lcd[0]);
  $("lcd-row-1").textContent = printable(state.lcd[1]);
  state.joints.forEach((j, i) => {
    const tr = $("joint-" + j.joint);
    const pulsing = j.us > 0;
    if (pulsing) lastAngles[i] = j.deg;
    // A measured 499.99 us is 0 degrees to a person, not -0.0.
    const deg = Math.abs(j.deg) < 0.05 ? 0 : j.deg;
    tr.querySelector(".deg").textContent = pulsing ? deg.toFixed(1) + "\u00b0" : "-";
    tr.querySelector(".us").textContent = pulsing ? j.us.toFixed(1) + " \u00b5s" : "-";
    tr.querySelector(".line").textContent = j.state;
  });
  $("time").textContent = "t = " + (state.t_ms / 1000).toFixed(3) + " s";
  $("loop").textContent = "loop " + state.loop_hz.toFixed(1) + " Hz";
  $("measured").textContent = state.measured_speed.toFixed(1) + "x";
  $("run-state").textContent = state.ended ? state.ended : state.paused ? "paused" :
    state.running ? (state.scenario ? "playing " + state.scenario : "running") : "stopped";
  for (const b of document.querySelectorAll("#speed-buttons button[data-speed]"))
    b.classList.toggle("active", String(state.speed) === b.dataset.speed);
  $("pause").classList.toggle("active", state.paused);
  $("pause").textContent = state.paused ? "resume" : "pause";
  const n = state.nunchuk;
  $("readings").textContent = `stick ${n.x} ${n.y}  accel ${n.ax} ${n.ay} ${n.az}  C ${n.c ? "held" : "-"}  Z ${n.z ? "held" : "-"}` +
    (n.plugged ? "" : "  UNPLUGGED");
  samples.push({ t: state.t_ms, deg: state.joints.map((j) => (j.us > 0 ? j.deg : null)), n });
  while (samples.length > 2 && samples[0].t < state.t_ms - PLOT_WINDOW_MS) samples.shift();
}

// ---- the arm, drawn from its six angles ------------------------------------------------------

function jointAngle(name, servoDeg) {
  const j = geometry.joints[name];
  return j.offset_deg + j.sign * servoDeg;
}

function armPoints(deg) {
  const rad = (d) => d * Math.PI / 180;
  const yaw = rad(jointAngle("shoulder_h", deg[0]));
  const e1 = rad(jointAngle("shoulder_v", deg[1]));
  const e2 = e1 + rad(jointAngle("cubit", deg[2]));
  const e3 = e2 + rad(jointAngle("wrist_v", deg[3]));
  const turn = rad(jointAngle("wrist_r", deg[4]));
  const c = geometry.joints.claw;
  const open = Math.max(0, Math.min(1, (deg[5] - c.closed_deg) / (c.open_deg - c.closed_deg)));
  // In the arm's own vertical plane: reach r (mm) and height h (mm).
  const pts = [{ r: 0, h: 0 }, { r: 0, h: geometry.base_height_mm }];
  for (const [len, e] of [[geometry.upper_arm_mm, e1], [geometry.forearm_mm, e2], [geometry.hand_mm, e3]]) {
    const p = pts[pts.length - 1];
    pts.push({ r: p.r + len * Math.cos(e), h: p.h + len * Math.sin(e) });
  }
  return { pts, yaw, e3, turn, open };
}

function drawArm() {
  const canvas = $("arm"), g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!geometry || !latest) return;
  const pulsing = latest.joints.some((j) => j.us > 0);
  const { pts, yaw, e3, turn, open } = armPoints(lastAngles);
  const reach = geometry.base_height_mm + geometry.upper_arm_mm + geometry.forearm_mm + geometry.hand_mm + geometry.claw_mm;
  const half = canvas.width / 2, scale = (canvas.height - 50) / reach;
  const colour = pulsing ? "#24323f" : "#aaa";
  g.font = "13px sans-serif";
  g.fillStyle = "#555";
  g.fillText("side view", 10, 18);
  g.fillText("top view", half + 10, 18);
  if (!pulsing) g.fillText("no servo signal: the arm hangs where it was", 10, canvas.height - 8);

  // Side view: the arm's plane seen across, the floor at the bottom.
  const sx = (p) => 40 + p.r * scale, sy = (p) => canvas.height - 30 - p.h * scale;
  g.strokeStyle = "#999"; g.lineWidth = 1;
  g.beginPath(); g.moveTo(10, canvas.height - 30); g.lineTo(half - 10, canvas.height - 30); g.stroke();
  drawChain(g, pts.map((p) => [sx(p), sy(p)]), colour);
  const tip = pts[pts.length - 1];
  const jaw = (geometry.claw_open_mm * open / 2 + 3) * Math.abs(Math.cos(turn));
  drawClaw(g, sx(tip), sy(tip), -e3, geometry.claw_mm * scale, jaw * scale, colour);

  // Top view: the base at the centre, the arm turned by the base's angle, ahead is up.
  const cx = half + half / 2, cy = canvas.height / 2 + 10, ts = scale * 0.8;
  g.strokeStyle = "#bbb";
  g.beginPath(); g.arc(cx, cy, 22, 0, 2 * Math.PI); g.stroke();
  const top = (p) => [cx + Math.sin(yaw) * p.r * ts, cy - Math.cos(yaw) * p.r * ts];
  drawChain(g, pts.slice(1).map(top), colour);
  const [tx, ty] = top(tip);
  const jawTop = (geometry.claw_open_mm * open / 2 + 3) * Math.abs(Math.sin(turn)) + 3;
  drawClaw(g, tx, ty, yaw - Math.PI / 2, geometry.claw_mm * Math.cos(e3) * ts, jawTop * ts, colour);
}

function drawChain(g, points, colour) {
  g.strokeStyle = colour; g.lineWidth = 9; g.lineCap = "round"; g.lineJoin = "round";
  g.beginPath();
  points.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
  g.stroke();
  g.fillStyle = "#e8a33c";
  for (const [x, y] of points) { g.beginPath(); g.arc(x, y, 5, 0, 2 * Math.PI); g.fill(); }
}

// Two jaws from (x, y) along angle `a` (canvas radians), `spread` apart at their tips.
function drawClaw(g, x, y, a, length, spread, colour) {
  g.strokeStyle = colour; g.lineWidth = 4;
  for (const side of [-1, 1]) {
    const nx = -Math.sin(a) * side, ny = Math.cos(a) * side;
    g.beginPath();
    g.moveTo(x + nx * 3, y + ny * 3);
    g.lineTo(x + Math.cos(a) * length + nx * spread, y + Math.sin(a) * length + ny * spread);
    g.stroke();
  }
}

// ---- plots of the last minute ----------------------------------------------------------------

function drawPlot(canvas, title, series, lo, hi, unit) {
  const g = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height, L = 44, R = 110, T = 18, B = 20;
  g.clearRect(0, 0, W, H);
  g.font = "12px sans-serif"; g.fillStyle = "#333";
  g.fillText(title, L, 13);
  const t1 = samples.length ? samples[samples.length - 1].t : 0, t0 = t1 - PLOT_WINDOW_MS;
  const x = (t) => L + (t - t0) / PLOT_WINDOW_MS * (W - L - R);
  const y = (v) => T + (1 - (v - lo) / (hi - lo)) * (H - T - B);
  g.strokeStyle = "#ddd"; g.lineWidth = 1; g.fillStyle = "#777";
  for (let k = 0; k <= 4; ++k) {
    const v = lo + (hi - lo) * k / 4;
    g.beginPath(); g.moveTo(L, y(v)); g.lineTo(W - R, y(v)); g.stroke();
    g.fillText(String(Math.round(v)), 4, y(v) + 4);
  }
  g.fillText(unit, 4, T - 4);
  g.fillText("-60 s", L, H - 5);
  g.fillText("now", W - R - 24, H - 5);
  series.forEach((s, i) => {
    g.strokeStyle = s.colour; g.lineWidth = 1.5;
    g.beginPath();
    let drawing = false;
    for (const sample of samples) {
      const v = s.value(sample);
      if (v === null || v === undefined) { drawing = false; continue; }
      if (drawing) g.lineTo(x(sample.t), y(v)); else g.moveTo(x(sample.t), y(v));
      drawing = true;
    }
    g.stroke();
    g.fillStyle = s.colour;
    g.fillText(s.name, W - R + 8, T + 12 + i * 15);
  });
}

function drawPlots() {
  drawPlot($("plot-joints"), "joint angles", JOINTS.map((name, i) => ({
    name, colour: JOINT_COLOURS[i], value: (s) => s.deg[i],
  })), 0, 180, "deg");
  drawPlot($("plot-nunchuk"), "Nunchuk readings", [
    { name: "stick x", colour: "#1f77b4", value: (s) => s.n.x * 4 },
    { name: "stick y", colour: "#ff7f0e", value: (s) => s.n.y * 4 },
    { name: "accel x", colour: "#2ca02c", value: (s) => s.n.ax },
    { name: "accel y", colour: "#d62728", value: (s) => s.n.ay },
    { name: "accel z", colour: "#9467bd", value: (s) => s.n.az },
    { name: "C", colour: "#8c564b", value: (s) => (s.n.c ? 900 : 60) },
    { name: "Z", colour: "#e377c2", value: (s) => (s.n.z ? 960 : 20) },
  ], 0, 1023, "counts");
}

// ---- start -----------------------------------------------------------------------------------

function frame() {
  pollGamepad();
  drawArm();
  drawPlots();
  requestAnimationFrame(frame);
}

function connect() {
  const events = new EventSource("events");
  events.onmessage = (e) => showState(JSON.parse(e.data));
  events.onopen = () => message("");
  events.onerror = () => { $("run-state").textContent = "waiting for quilmor-sim"; };
}

async function start() {
  try {
    geometry = await (await fetch("arm-geometry.json")).json();
  } catch (error) {
    message("arm-geometry.json: " + error.message);
  }
  setUpStick();
  drawKnob();
  window.addEventListener("keydown", onKey);
  $("tilt-pitch").addEventListener("input", (e) => setTilt(Number(e.target.value), pad.roll));
  $("tilt-roll").addEventListener("input", (e) => setTilt(pad.pitch, Number(e.target.value)));
  $("level").addEventListener("click", () => setTilt(0, 0));
  $("button-c").addEventListener("click", () => setButtons(!pad.c, pad.z));
  $("button-z").addEventListener("click", () => setButtons(pad.c, !pad.z));
  $("plug").addEventListener("click", togglePlug);
  $("reset").addEventListener("click", () => post("input", { reset: true }));
  $("restart").addEventListener("click", () => post("restart"));
  $("stop").addEventListener("click", () => post("stop"));
  $("pause").addEventListener("click", () => post("pause", { paused: !(latest && latest.paused) }));
  for (const b of document.querySelectorAll("#speed-buttons button[data-speed]"))
    b.addEventListener("click", () => post("speed", { speed: b.dataset.speed === "max" ? "max" : Number(b.dataset.speed) }));
  $("scenario-file").addEventListener("change", async (e) => {
    const file = e.target.files[0];
    if (file && await post("scenario?name=" + encodeURIComponent(file.name), await file.text())) message("playing " + file.name);
    e.target.value = "";
  });
  connect();
  requestAnimationFrame(frame);
}

start();
