// The live dashboard of `pcatrain watch`: the control charts of the model's statistics (T², Q
// and φ of a PCA model, T²s, T²r and Q of a canonical variate model, those a joint monitor
// alarms on; /api/status names them) on log axes with their limits and alarms, the alarm list, and the points' contributions at a clicked sample
// or alarm. The page follows /events (server-sent events) and, each time it connects, reads
// /api/status, /api/samples (what came since it last read them) and /api/alarms once. It keeps
// as many samples as the watch does (its --window, from /api/status). Plotly is served by the
// watch itself, from its Python package.
"use strict";

const PCA_STATISTICS = ["t2", "q", "phi"];
const OWN_NAMES = { t2: "T²", q: "Q", phi: "φ", ts2: "T²s", tr2: "T²r" };
// A joint monitor's statistic may be qualified by its member's kind: "pca_q" is "PCA Q".
function nameOf(s) {
  const dot = s.lastIndexOf("_");
  if (dot < 0) return OWN_NAMES[s] || s;
  return s.slice(0, dot).toUpperCase() + " " + (OWN_NAMES[s.slice(dot + 1)] || s.slice(dot + 1));
}
function statistics() { return (state.about && state.about.statistics) || PCA_STATISTICS; }
const COLORS = { value: "#2f6690", alarm: "#c62828", limit99: "#c62828", limit95: "#e08a00" };
const PLOT_CONFIG = { displaylogo: false, responsive: true };
const state = { about: null, samples: [], alarms: [], drawPending: false, plotted: false,
                updates: 0, selected: null };

function el(id) { return document.getElementById(id); }

function text(value, digits) {
  if (value === null || value === undefined) return "–";
  return Number(value).toPrecision(digits || 4);
}

function lastTime() {
  const last = state.samples[state.samples.length - 1];
  return last === undefined ? undefined : last.time;
}

function addSamples(samples) {
  // New samples come after the last one; after a reconnect some may come twice or late:
  // then all are merged by time, each once.
  const last = lastTime();
  if (last === undefined || samples.every((s) => s.time > last)) {
    state.samples.push(...samples);
  } else {
    const byTime = new Map(state.samples.map((s) => [s.time, s]));
    samples.forEach((s) => byTime.set(s.time, s));
    state.samples = Array.from(byTime.keys()).sort().map((t) => byTime.get(t));
  }
  const extra = state.about ? state.samples.length - state.about.window : 0;
  if (extra > 0) state.samples.splice(0, extra);
}

function series(statistic, column) {
  // A log axis cannot show zero or a missing value: both leave a gap.
  const x = [], y = [], ax = [], ay = [];
  for (const sample of state.samples) {
    const v = sample[statistic];
    const shown = v !== null && v > 0 ? v : null;
    x.push(sample.time);
    y.push(shown);
    if (sample.alarms[column]) { ax.push(sample.time); ay.push(shown); }
  }
  return { x, y, ax, ay };
}

function chartData() {
  const traces = [];
  const about = state.about;
  const first = state.samples.length ? state.samples[0].time : undefined;
  const last = lastTime();
  statistics().forEach((s, row) => {
    const axis = row === 0 ? "y" : "y" + (row + 1);
    const { x, y, ax, ay } = series(s, row);
    traces.push({ x: x, y: y, customdata: x, type: "scattergl",
                  mode: "lines", name: nameOf(s), line: { color: COLORS.value, width: 1.3 },
                  yaxis: axis, showlegend: false, meta: s,
                  hovertemplate: nameOf(s) + " %{y:.4g}<br>%{x}<extra></extra>" });
    traces.push({ x: ax, y: ay, customdata: ax, type: "scattergl", mode: "markers", name: "alarm",
                  marker: { color: COLORS.alarm, size: 5 }, yaxis: axis, showlegend: row === 1, meta: s,
                  legendgroup: "alarm", hovertemplate: nameOf(s) + " alarm %{y:.4g}<br>%{x}<extra></extra>" });
    // φ at 95% is another index (weighed by the 95% limits): its limit is not drawn on φ.
    const limits = [[99, about.limits[s], COLORS.limit99, "dash"]];
    if (s !== "phi") limits.push([95, about.limits95[s], COLORS.limit95, "dot"]);
    limits.forEach(([level, limit, color, dash]) => {
        if (limit === null || limit === undefined || first === undefined) return;
        traces.push({ x: [first, last], y: [limit, limit], type: "scatter", mode: "lines",
                      name: level + "% limit", line: { color: color, dash: dash, width: 1.4 },
                      yaxis: axis, showlegend: row === 0, legendgroup: "l" + level, hoverinfo: "skip" });
      });
  });
  return traces;
}

function chartLayout() {
  const shown = statistics();
  const layout = {
    margin: { l: 64, r: 16, t: 10, b: 36 }, hovermode: "closest", uirevision: "keep",
    legend: { orientation: "h", x: 1, xanchor: "right", y: 1.045, font: { size: 12 } },
    xaxis: { type: "date", anchor: shown.length === 1 ? "y" : "y" + shown.length, showgrid: true,
             gridcolor: "#e6eaee" },
    font: { family: "system-ui, DejaVu Sans, sans-serif", size: 12 },
    plot_bgcolor: "#fff", paper_bgcolor: "#fff",
  };
  // Panels top to bottom, with gaps between them.
  const gap = 0.045, height = (0.98 - gap * (shown.length - 1)) / shown.length;
  const domains = shown.length === 3 ? [[0.69, 1.0], [0.355, 0.645], [0.02, 0.31]] :
    shown.map((s, row) => [Math.max(0, 1.0 - row * (height + gap) - height), 1.0 - row * (height + gap)]);
  shown.forEach((s, row) => {
    const key = row === 0 ? "yaxis" : "yaxis" + (row + 1);
    layout[key] = { type: "log", domain: domains[row], title: { text: nameOf(s), font: { size: 15 } },
                    gridcolor: "#e6eaee", exponentformat: "power", dtick: "D2", automargin: true };
  });
  return layout;
}

function plot() {
  Plotly.react("charts", chartData(), chartLayout(), PLOT_CONFIG);
  if (state.plotted) return;
  state.plotted = true;
  el("charts").on("plotly_click", (event) => {
    const point = event.points[0];
    if (point && point.customdata && point.data.meta) contributions(point.customdata, point.data.meta);
  });
}

function draw() {
  if (state.drawPending || !state.about) return;
  state.drawPending = true;
  setTimeout(() => {
    state.drawPending = false;
    plot();
  }, 200);
}

function showStatus(status) {
  state.about = status;
  const kind = status.kind || "PCA";
  el("title").textContent = (kind === "joint" ? "Joint" : kind) + " monitor · " + status.model +
    " · " + status.points.length + " points, " + (status.dimension || "K = " + status.k);
  const parts = [];
  if (status.replay) parts.push("replay " + status.replay.speed + "× from " + status.replay.from);
  parts.push("every " + status.interval_ms / 1000 + " s");
  if (status.rule) parts.push(status.rule);
  parts.push((status.limits_in_force || "the record's limits") + ", at 99%: " +
             statistics().map((s) => nameOf(s) + " " + text(status.limits[s])).join(", "));
  // Text nodes only: nothing the watch sends is read as markup.
  const bar = el("status");
  const last = document.createElement("b");
  last.textContent = status.last_sample || "none yet";
  bar.replaceChildren("last sample ", last, ...parts.map((part) => " · " + part));
  const banner = el("nodata");
  if (status.outage) {
    banner.textContent = "no data since " + status.outage.since + " — the historian fails (" +
      status.outage.error + "); retrying";
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

function showAlarms(alarms) {
  state.alarms = alarms;
  const body = el("alarms").tBodies[0];
  body.innerHTML = "";
  const active = alarms.filter((a) => a.cleared === null).length;
  el("alarm-count").textContent = alarms.length ? "(" + alarms.length + ", " + active + " active)" : "";
  el("no-alarms").hidden = alarms.length > 0;
  alarms.slice().reverse().forEach((alarm) => {
    // Two rows an alarm: its times and peak, then the points leading at its raise.
    const row = body.insertRow();
    const detail = body.insertRow();
    row.className = "alarm" + (alarm.cleared === null ? " active" : "");
    detail.className = "detail";
    row.dataset.statistic = alarm.statistic;
    row.dataset.raised = alarm.raised;
    const cells = [nameOf(alarm.statistic), alarm.raised, alarm.cleared || "active",
                   text(alarm.peak) + " (limit " + text(alarm.limit) + ")"];
    const classes = ["statistic", "time", "time cleared", "peak"];
    cells.forEach((value, i) => {
      const cell = row.insertCell();
      cell.textContent = value;
      cell.className = classes[i];
    });
    const leading = detail.insertCell();
    leading.colSpan = 4;
    leading.className = "leading";
    leading.textContent = "leading: " +
      alarm.leading.map(([p, share]) => p + " " + Math.round(100 * share) + "%").join(", ");
    const selected = state.selected && state.selected.time === alarm.raised &&
      state.selected.statistic === alarm.statistic;
    [row, detail].forEach((r) => {
      r.classList.toggle("selected", Boolean(selected));
      r.addEventListener("click", () => contributions(alarm.raised, alarm.statistic));
    });
  });
}

// Plotly reads its labels as markup (<b>, <br>, <span style>, <a href>) and entities: a name
// escaped shows as the name, character for character.
function plotlyText(name) {
  return String(name).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

async function contributions(time, statistic) {
  state.selected = { time: time, statistic: statistic };
  document.querySelectorAll("#alarms tbody tr.alarm").forEach((row) => {
    const on = row.dataset.raised === time && row.dataset.statistic === statistic;
    row.classList.toggle("selected", on);
    row.nextElementSibling.classList.toggle("selected", on);
  });
  const box = el("contributions");
  const answer = await fetch("/api/contributions?time=" + encodeURIComponent(time));
  const found = await answer.json();
  if (!answer.ok) {
    Plotly.purge(box);
    box.innerHTML = "<p class=\"hint\"></p>";
    box.firstChild.textContent = found.error;
    el("contributions-title").textContent = "Contributions";
    return;
  }
  // The fifteen largest shares, as the watch ranks them, the largest drawn on top.
  const ranked = (found.shares[statistic] || found.shares.q).slice(0, 15).reverse();
  const shares = ranked.map(([, share]) => 100 * share);
  el("contributions-title").textContent = "Contributions to " + nameOf(statistic) + " at " + time;
  box.innerHTML = "";
  box.dataset.time = time;
  box.dataset.statistic = statistic;
  Plotly.newPlot(box, [{
    type: "bar", orientation: "h", x: shares, y: ranked.map(([point]) => plotlyText(point)),
    marker: { color: shares.map((s) => (s >= 20 ? COLORS.alarm : COLORS.value)) },
    text: shares.map((s) => s.toFixed(1) + "%"), textposition: "outside", cliponaxis: false,
    hovertemplate: "%{y}: %{x:.1f}%<extra></extra>",
  }], {
    margin: { l: 90, r: 48, t: 6, b: 36 }, xaxis: { title: { text: "share of " + nameOf(statistic) + " (%)" },
    rangemode: "tozero", gridcolor: "#e6eaee" }, yaxis: { automargin: true },
    font: { family: "system-ui, DejaVu Sans, sans-serif", size: 12 },
  }, PLOT_CONFIG);
}

async function catchUp() {
  // The events bring what comes from now on; what came since the page last read the samples
  // (all of them at first, or while the watch was away) is read, and merged. The status and
  // the alarms read are shown unless an event brought newer ones meanwhile.
  const last = lastTime();
  const updates = state.updates;
  const [status, missed, alarms] = await Promise.all([
    "/api/status", "/api/samples" + (last ? "?since=" + encodeURIComponent(last) : ""),
    "/api/alarms"].map((u) => fetch(u).then((r) => r.json())));
  if (state.updates === updates || !state.about) {
    showStatus(status);
    showAlarms(alarms);
  }
  addSamples(missed);
  if (state.plotted) draw(); else plot();
}

function start() {
  const events = new EventSource("/events");
  events.addEventListener("error", () => {
    const banner = el("nodata");
    banner.textContent = "the watch does not answer (no data since " +
      (lastTime() || "the start") + "); reconnecting…";
    banner.hidden = false;
  });
  events.addEventListener("open", catchUp);
  events.addEventListener("update", (message) => {
    const change = JSON.parse(message.data);
    state.updates += 1;
    showStatus(change.status);
    if (change.samples.length) { addSamples(change.samples); draw(); }
    if (change.alarms) showAlarms(change.alarms);
  });
}

start();
