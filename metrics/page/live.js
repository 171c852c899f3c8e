// The live page: opens with the run's kept samples (/api/samples), then follows its event
// stream (/api/events), which resumes after the last sample held whenever the connection
// comes back. Every text from the run is inserted as text, never as markup.
'use strict';

(function () {
  const root = document.getElementById('live');
  const IAQ_NAMES = ['excellent', 'good', 'moderate', 'poor', 'unhealthy'];
  const IAQ_COLOURS = ['#d8eed0', '#ecf3c8', '#fbefc4', '#f9dcc4', '#f4c4c4'];
  const WARMUP_COLOUR = 'rgba(140, 140, 140, 0.22)';

  // Every sample held, a column per field, oldest first (NaN where a value is missing).
  // brk: the time since the sample before is a gap (or the wall clock went back).
  const store = {
    n: [], t: [], brk: [], rmox: [], r_cda: [], tvoc: [], iaq: [], eco2: [], odor: [],
  };
  // Longer than ten report periods between two samples is a gap, as kesto-plot has it.
  const GAP_MS = 10 * 3000;
  // What each panel draws. A step series holds its level until the next row drawn.
  const PANELS = {
    rmox: { series: ['rmox', 'r_cda'], step: false },
    tvoc: { series: ['tvoc'], step: false },
    iaq: { series: ['iaq'], step: true },
    eco2: { series: ['eco2'], step: false },
    odor: { series: ['odor'], step: true },
  };
  for (const p of Object.values(PANELS)) p.cols = p.series.map((name) => store[name]);
  const warmups = [];  // [from, to] in ms, the runs of warm-up samples
  let last = 0;        // the newest sample number held
  let eco2Bounds = [400, 5000];
  let charts = null;
  let following = true;
  let syncing = false;
  let drawPending = false;
  let source = null;
  let ended = false;
  let retry = null;
  let columns = 0;     // pixel columns of a chart: how finely the panels are thinned
  let overviews = null;
  let rethinning = null;
  const drawn = {};    // the rows each chart was last given

  // The rows of one pixel column (or a part of one) that are kept for a panel: the first,
  // the last, each series' lowest and highest, and every row where a step series changes
  // level or a series breaks off or comes back (a gap stays a gap). Drawing only these
  // looks the same as drawing them all.
  class Keep {
    constructor(panel) {
      this.p = panel;
      this.first = -1;
      this.last = -1;
      this.lo = panel.cols.map(() => -1);
      this.hi = panel.cols.map(() => -1);
      this.marks = [];
    }

    add(i) {
      if (this.first < 0) this.first = i;
      this.last = i;
      if (store.brk[i]) this.marks.push(i - 1, i);
      const cols = this.p.cols;
      for (let k = 0; k < cols.length; ++k) {
        const col = cols[k];
        const v = col[i];
        const before = i > 0 ? col[i - 1] : v;
        if (Number.isNaN(v)) {
          if (!Number.isNaN(before)) this.marks.push(i - 1, i);
          continue;
        }
        if (Number.isNaN(before) || (this.p.step && v !== before)) this.marks.push(i);
        if (this.lo[k] < 0 || v < col[this.lo[k]]) this.lo[k] = i;
        if (this.hi[k] < 0 || v > col[this.hi[k]]) this.hi[k] = i;
      }
    }

    // The other's rows, which come after this one's.
    merge(o) {
      if (this.first < 0) this.first = o.first;
      this.last = o.last;
      const cols = this.p.cols;
      for (let k = 0; k < cols.length; ++k) {
        const col = cols[k];
        if (o.lo[k] >= 0 && (this.lo[k] < 0 || col[o.lo[k]] < col[this.lo[k]])) this.lo[k] = o.lo[k];
        if (o.hi[k] >= 0 && (this.hi[k] < 0 || col[o.hi[k]] > col[this.hi[k]])) this.hi[k] = o.hi[k];
      }
      for (const m of o.marks) this.marks.push(m);
    }

    indices(out) {
      out.push(this.first, this.last);
      for (const i of this.lo) if (i >= 0) out.push(i);
      for (const i of this.hi) if (i >= 0) out.push(i);
      for (const i of this.marks) out.push(i);
    }
  }

  // The whole history of a panel in time buckets of one to two per pixel column, kept
  // up to date sample by sample: a new report costs a bucket's update, and when the run
  // outgrows the buckets, neighbours merge pairwise. The whole week is never gone
  // through again.
  class Overview {
    constructor(panel) {
      this.p = panel;
      this.span = 1000;  // ms per bucket
      this.origin = 0;
      this.keys = [];
      this.buckets = [];
    }

    add(i) {
      const t = store.t[i];
      const n = this.keys.length;
      if (n === 0) this.origin = t;
      while ((t - this.origin) / this.span >= 2 * columns) this.coarsen();
      // A wall clock set back puts its samples in the newest bucket.
      let k = Math.max(0, Math.floor((t - this.origin) / this.span));
      if (this.keys.length > 0) k = Math.max(k, this.keys[this.keys.length - 1]);
      if (this.keys.length === 0 || k !== this.keys[this.keys.length - 1]) {
        this.keys.push(k);
        this.buckets.push(new Keep(this.p));
      }
      this.buckets[this.buckets.length - 1].add(i);
    }

    coarsen() {
      this.span *= 2;
      const keys = [];
      const buckets = [];
      for (let j = 0; j < this.keys.length; ++j) {
        const k = Math.floor(this.keys[j] / 2);
        if (keys.length > 0 && keys[keys.length - 1] === k) {
          buckets[buckets.length - 1].merge(this.buckets[j]);
        } else {
          keys.push(k);
          buckets.push(this.buckets[j]);
        }
      }
      this.keys = keys;
      this.buckets = buckets;
    }

    indices(out) {
      for (const b of this.buckets) b.indices(out);
    }
  }

  // Once at the start, and again only when the charts became much wider than the
  // buckets were made for (a window made larger).
  function rebuildOverviews() {
    columns = chartWidth();
    overviews = {};
    for (const [name, panel] of Object.entries(PANELS)) {
      const o = new Overview(panel);
      for (let i = 0; i < store.t.length; ++i) o.add(i);
      overviews[name] = o;
    }
  }

  window.addEventListener('resize', function () {
    if (overviews === null || chartWidth() <= columns * 1.5) return;
    rebuildOverviews();
    if (following) redraw();
  });

  function chartWidth() {
    return Math.max(200, Math.round(document.getElementById('chart-rmox').clientWidth));
  }

  // The first index whose time is at or after t (the times ascend).
  function firstAtOrAfter(t) {
    let lo = 0;
    let hi = store.t.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (store.t[mid] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // The rows of the indices in `list`; a row without values breaks the lines at a gap.
  function rowsOf(panel, list) {
    list.sort((a, b) => a - b);
    const rows = [];
    let prev = -1;
    for (const i of list) {
      if (i === prev || i < 0) continue;
      if (store.brk[i] && prev >= 0) {
        const row = [new Date((store.t[prev] + store.t[i]) / 2)];
        for (let k = 0; k < panel.cols.length; ++k) row.push(NaN);
        rows.push(row);
      }
      prev = i;
      const row = [new Date(store.t[i])];
      for (const col of panel.cols) row.push(col[i]);
      rows.push(row);
    }
    return rows;
  }

  // Following the run: the whole history, thinned per pixel column.
  function overviewRows(name) {
    const out = [];
    overviews[name].indices(out);
    return rowsOf(PANELS[name], out);
  }

  // A zoomed or panned view: the visible range thinned for its own pixel columns (every
  // row once there are no more than two a column), the rest of the history as when
  // following, so that panning further shows something at once.
  function windowRows(name, from, to) {
    const panel = PANELS[name];
    const out = [];
    const outside = [];
    overviews[name].indices(outside);
    for (const i of outside) if (store.t[i] < from || store.t[i] > to) out.push(i);
    // One row beyond each edge, so that the lines reach them.
    const lo = Math.max(0, firstAtOrAfter(from) - 1);
    const hi = Math.min(store.t.length - 1, firstAtOrAfter(to) + 1);
    if (hi - lo + 1 <= 2 * columns) {
      for (let i = lo; i <= hi; ++i) out.push(i);
    } else {
      const per = columns / (to - from);
      let keep = null;
      let column = NaN;
      for (let i = lo; i <= hi; ++i) {
        const c = Math.floor((store.t[i] - from) * per);
        if (c !== column) {
          if (keep !== null) keep.indices(out);
          keep = new Keep(panel);
          column = c;
        }
        keep.add(i);
      }
      if (keep !== null) keep.indices(out);
    }
    return rowsOf(panel, out);
  }

  function give(name, rows, options) {
    drawn[name] = rows;
    charts[name].updateOptions(Object.assign({ file: rows }, options));
  }

  // The CSV log's text of a float: C's "%.9g". The JSON number is the double nearest to
  // that text, so its shortest digits are the text's digits; only the layout differs.
  function floatText(v) {
    if (v === null || v === undefined) return 'nan';
    if (v === 0) return Object.is(v, -0) ? '-0' : '0';
    const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(v.toExponential());
    const sign = m[1];
    const digits = m[2] + (m[3] || '');
    const x = parseInt(m[4], 10);
    if (x < -4 || x >= 9) {
      const ax = Math.abs(x);
      return sign + digits[0] + (digits.length > 1 ? '.' + digits.slice(1) : '') + 'e' +
          (x < 0 ? '-' : '+') + (ax < 10 ? '0' : '') + ax;
    }
    if (x < 0) return sign + '0.' + '0'.repeat(-x - 1) + digits;
    if (digits.length <= x + 1) return sign + digits + '0'.repeat(x + 1 - digits.length);
    return sign + digits.slice(0, x + 1) + '.' + digits.slice(x + 1);
  }

  function fieldTexts(s) {
    return {
      time: s.time,
      sample: String(s.sample),
      rmox: floatText(s.rmox),
      r_cda: floatText(s.r_cda),
      tvoc: floatText(s.tvoc),
      iaq: String(s.iaq),
      eco2: floatText(s.eco2),
      odor: String(s.odor),
      warmup: s.warmup ? '1' : '0',
    };
  }

  function setText(id, text) {
    document.getElementById(id).textContent = text;
  }

  function setState(state) {
    root.dataset.state = state;
    setText('connection', state === 'live' ? 'live' : state === 'ended' ? 'run ended' : 'reconnecting');
  }

  function showLatest(s) {
    const texts = fieldTexts(s);
    for (const el of root.querySelectorAll('[data-field]')) {
      const name = el.dataset.field;
      el.dataset.value = texts[name];
      el.textContent = texts[name];
    }
    const box = document.getElementById('iaq-box');
    box.className = 'value big iaq iaq-' + s.iaq;
    setText('iaq-name', IAQ_NAMES[s.iaq - 1] || '');
  }

  function num(v) {
    return v === null ? NaN : v;
  }

  function add(s) {
    if (s.sample <= last) return false;  // a sample the page already holds
    last = s.sample;
    const t = Date.parse(s.time);
    const i = store.t.length;
    store.n.push(s.sample);
    store.brk.push(i > 0 && (t - store.t[i - 1] > GAP_MS || t < store.t[i - 1]));
    store.t.push(t);
    store.rmox.push(num(s.rmox));
    store.r_cda.push(num(s.r_cda));
    store.tvoc.push(num(s.tvoc));
    store.iaq.push(s.iaq);
    store.eco2.push(num(s.eco2));
    store.odor.push(s.odor);
    if (overviews === null) {
      rebuildOverviews();
    } else {
      for (const o of Object.values(overviews)) o.add(i);
    }
    if (!following && charts !== null) {
      // A zoomed view keeps its rows; a new report joins them as it is, and the next
      // zoom or pan thins again.
      for (const [name, panel] of Object.entries(PANELS)) {
        if (store.brk[i]) drawn[name].push([new Date(t)].concat(panel.cols.map(() => NaN)));
        const row = [new Date(t)];
        for (const col of panel.cols) row.push(col[i]);
        drawn[name].push(row);
      }
    }
    if (s.warmup) {
      const w = warmups[warmups.length - 1];
      if (w && w.open) {
        w.to = t;
      } else {
        warmups.push({ from: t, to: t, open: true });
      }
    } else if (warmups.length > 0) {
      warmups[warmups.length - 1].open = false;
    }
    return true;
  }

  // Grey behind the warm-up samples, in every panel.
  function shadeWarmup(canvas, area, g) {
    canvas.fillStyle = WARMUP_COLOUR;
    for (const w of warmups) {
      const x0 = g.toDomXCoord(w.from);
      const x1 = Math.max(g.toDomXCoord(w.to), x0 + 1);
      canvas.fillRect(x0, area.y, x1 - x0, area.h);
    }
  }

  function iaqBands(canvas, area, g) {
    canvas.save();
    canvas.font = '11px sans-serif';
    for (let level = 1; level <= 5; ++level) {
      const y0 = g.toDomYCoord(level + 0.5);
      const y1 = g.toDomYCoord(level - 0.5);
      canvas.fillStyle = IAQ_COLOURS[level - 1];
      canvas.fillRect(area.x, y0, area.w, y1 - y0);
      canvas.fillStyle = '#444';
      canvas.fillText(IAQ_NAMES[level - 1], area.x + 4, g.toDomYCoord(level) + 4);
    }
    canvas.restore();
    shadeWarmup(canvas, area, g);
  }

  function eco2Limits(canvas, area, g) {
    shadeWarmup(canvas, area, g);
    canvas.save();
    canvas.strokeStyle = '#999';
    canvas.fillStyle = '#666';
    canvas.setLineDash([4, 4]);
    canvas.font = '11px sans-serif';
    for (const [v, name] of [[eco2Bounds[0], 'floor'], [eco2Bounds[1], 'ceiling']]) {
      const y = g.toDomYCoord(v);
      if (y < area.y || y > area.y + area.h) continue;
      canvas.beginPath();
      canvas.moveTo(area.x, y);
      canvas.lineTo(area.x + area.w, y);
      canvas.stroke();
      canvas.fillText(name + ' ' + v, area.x + 4, y - 3);
    }
    canvas.restore();
  }

  // Zooming or panning one panel moves them all and stops following the live edge; once
  // the view rests, the panels are thinned again for it.
  function onDraw(g, initial) {
    if (initial || syncing || charts === null) return;
    const range = g.xAxisRange();
    if (!g.isZoomed('x')) return;
    if (following) {
      following = false;
      document.getElementById('follow').disabled = false;
    }
    syncing = true;
    for (const other of Object.values(charts)) {
      if (other === g) continue;
      const r = other.xAxisRange();
      if (r[0] !== range[0] || r[1] !== range[1]) other.updateOptions({ dateWindow: range });
    }
    syncing = false;
    if (rethinning !== null) clearTimeout(rethinning);
    rethinning = setTimeout(function () {
      rethinning = null;
      if (following) return;
      syncing = true;
      for (const name of Object.keys(charts)) {
        give(name, windowRows(name, range[0], range[1]), { dateWindow: range });
      }
      syncing = false;
    }, 100);
  }

  // Back to the whole history, following the newest reports.
  function follow() {
    following = true;
    document.getElementById('follow').disabled = true;
    if (rethinning !== null) clearTimeout(rethinning);
    rethinning = null;
    if (charts === null) return;
    syncing = true;
    for (const name of Object.keys(charts)) give(name, overviewRows(name), { dateWindow: null });
    syncing = false;
  }

  // The value under the pointer, as text beside the panel's title.
  function readout(name) {
    return {
      highlightCallback: function (e, x, points) {
        setText('readout-' + name, new Date(x).toISOString().replace('T', ' ').slice(0, 19) + '  ' +
            points.map((p) => p.name + ' ' + p.yval).join('  '));
      },
      unhighlightCallback: function () {
        setText('readout-' + name, '');
      },
    };
  }

  function makeCharts() {
    // Dygraphs' legend writes style attributes into its markup, which the page's policy
    // (no inline styles) refuses; the readouts above take its place.
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);
    const common = {
      drawCallback: onDraw,
      // A double click shows the whole history again, in every panel.
      interactionModel: Object.assign({}, Dygraph.defaultInteractionModel, {
        dblclick: function (e, g, context) {
          if (context.cancelNextDblclick) {
            context.cancelNextDblclick = false;
            return;
          }
          follow();
        },
      }),
      underlayCallback: shadeWarmup,
      labelsUTC: true,
      connectSeparatedPoints: false,
      animatedZooms: false,
      strokeWidth: 1.4,
      axes: { x: { axisLabelWidth: 80 }, y: { axisLabelWidth: 70 } },
    };
    const make = (name, labels, options) => {
      drawn[name] = overviewRows(name);
      return new Dygraph(document.getElementById('chart-' + name), drawn[name],
                         Object.assign({ labels: labels }, common, readout(name), options));
    };
    charts = {
      rmox: make('rmox', ['time', 'Rmox', 'baseline'], { logscale: true, colors: ['#1565c0', '#8e24aa'] }),
      tvoc: make('tvoc', ['time', 'TVOC'], { colors: ['#2e7d32'], includeZero: true }),
      iaq: make('iaq', ['time', 'IAQ'], {
        colors: ['#333'], valueRange: [0.5, 5.5], stepPlot: true, underlayCallback: iaqBands,
      }),
      eco2: make('eco2', ['time', 'eCO2'], { colors: ['#ef6c00'], underlayCallback: eco2Limits }),
      odor: make('odor', ['time', 'odor'], {
        colors: ['#c2185b'], valueRange: [-0.1, 1.1], stepPlot: true, fillGraph: true,
      }),
    };
  }

  // Redrawn once per frame at most, however many samples came.
  function redraw() {
    root.dataset.samples = String(store.n.length);
    if (store.n.length === 0 || drawPending) return;
    drawPending = true;
    requestAnimationFrame(function () {
      drawPending = false;
      if (charts === null) {
        makeCharts();
        return;
      }
      syncing = true;
      for (const name of Object.keys(charts)) {
        if (following) {
          give(name, overviewRows(name), { dateWindow: null });
        } else {
          give(name, drawn[name], {});
        }
      }
      syncing = false;
    });
  }

  function showMeta(run) {
    if (run.status === 'starting') return;
    const b = run.bridge || {};
    setText('meta-board', '"' + b.name + '" location ' + b.location + ' channel ' + b.channel);
    setText('meta-product', run.product);
    setText('meta-start', run.start);
    setText('meta-program', run.program + ' ' + run.version);
    const st = run.state;
    setText('meta-state', st === null ? 'none' : !st.restored ? 'fresh (' + st.file + ')' :
        'restored from ' + st.file + ' saved ' + st.saved + ' after ' + st.samples + ' samples');
    if (run.parameters && run.parameters.eco2) {
      eco2Bounds = [run.parameters.eco2.min, run.parameters.eco2.max];
    }
    if (run.stop) setText('meta-stop', run.stop.reason + ' (exit status ' + run.stop.exit_status + ')');
  }

  async function loadRun() {
    for (;;) {
      try {
        const r = await fetch('/api/run', { cache: 'no-store' });
        if (r.ok) {
          const run = await r.json();
          showMeta(run);
          if (run.status !== 'starting') return run;
        }
      } catch (e) {
        // The run is not reachable yet: try again below.
      }
      await new Promise((done) => setTimeout(done, 1000));
    }
  }

  async function loadHistory() {
    const r = await fetch('/api/samples?after=' + last, { cache: 'no-store' });
    if (!r.ok) return;
    const list = await r.json();
    for (const s of list) add(s);
    if (list.length > 0) showLatest(list[list.length - 1]);
    redraw();
  }

  function onStop(stop) {
    ended = true;
    if (source !== null) source.close();
    setState('ended');
    setText('meta-stop', stop.reason + ' (exit status ' + stop.exit_status + ')');
  }

  // The browser's EventSource reconnects by itself and sends Last-Event-ID; when the
  // server refused a stream (all taken, or gone for good), a new one starts after the
  // newest sample held.
  function connect() {
    retry = null;
    source = new EventSource('/api/events?after=' + last);
    source.onopen = function () {
      if (!ended) setState('live');
    };
    source.addEventListener('sample', function (e) {
      const s = JSON.parse(e.data);
      if (add(s)) {
        showLatest(s);
        redraw();
      }
    });
    source.addEventListener('stop', function (e) {
      onStop(JSON.parse(e.data));
    });
    source.onerror = function () {
      if (ended) return;
      setState('reconnecting');
      if (source.readyState === EventSource.CLOSED && retry === null) retry = setTimeout(connect, 2000);
    };
  }

  document.getElementById('follow').addEventListener('click', follow);

  // For scripts and tests: the rows each panel draws ([time in ms, values...], null
  // for a gap) and the numbers of the samples the page holds.
  window.kestoLive = Object.freeze({
    drawn: function (name) {
      return (drawn[name] || []).map((r) =>
        [r[0].getTime()].concat(r.slice(1).map((v) => (Number.isNaN(v) ? null : v))));
    },
    samples: function () {
      return store.n.slice();
    },
    // The time range shown, and where a time lies across the charts' canvas.
    view: function () {
      return charts === null ? null : charts.rmox.xAxisRange();
    },
    xPixel: function (ms) {
      return charts === null ? null : charts.rmox.toDomXCoord(ms);
    },
  });

  (async function () {
    setState('reconnecting');
    const run = await loadRun();
    try {
      await loadHistory();
    } catch (e) {
      // The stream below fills in whatever the history did not bring.
    }
    if (run.stop) {
      // Ended before the page opened: the history is everything there is.
      onStop(run.stop);
      return;
    }
    connect();
  })();
})();
