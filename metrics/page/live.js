// The live page: opens with the run's kept samples (/api/samples), then follows its event
// stream (/api/events), which resumes after the last sample held whenever the connection
// comes back. Every text from the run is inserted as text, never as markup.
'use strict';

(function () {
  const root = document.getElementById('live');
  const IAQ_NAMES = ['excellent', 'good', 'moderate', 'poor', 'unhealthy'];
  const IAQ_COLOURS = ['#d8eed0', '#ecf3c8', '#fbefc4', '#f9dcc4', '#f4c4c4'];
  const WARMUP_COLOUR = 'rgba(140, 140, 140, 0.22)';

  // The charts' rows: [Date, values...], oldest first.
  const rows = { rmox: [], tvoc: [], iaq: [], eco2: [], odor: [] };
  const warmups = [];  // [from, to] in ms, the runs of warm-up samples
  let last = 0;        // the newest sample number held
  let held = 0;
  let eco2Bounds = [400, 5000];
  let charts = null;
  let following = true;
  let syncing = false;
  let drawPending = false;
  let source = null;
  let ended = false;
  let retry = null;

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
    const d = new Date(t);
    rows.rmox.push([d, num(s.rmox), num(s.r_cda)]);
    rows.tvoc.push([d, num(s.tvoc)]);
    rows.iaq.push([d, s.iaq]);
    rows.eco2.push([d, num(s.eco2)]);
    rows.odor.push([d, s.odor]);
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
    ++held;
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

  // Zooming or panning one panel moves them all and stops following the live edge.
  function onDraw(g, initial) {
    if (initial || syncing || charts === null) return;
    const range = g.xAxisRange();
    const zoomed = g.isZoomed('x');
    if (zoomed && following) {
      following = false;
      document.getElementById('follow').disabled = false;
    }
    if (!zoomed) return;
    syncing = true;
    for (const other of Object.values(charts)) {
      if (other === g) continue;
      const r = other.xAxisRange();
      if (r[0] !== range[0] || r[1] !== range[1]) other.updateOptions({ dateWindow: range });
    }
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
      underlayCallback: shadeWarmup,
      labelsUTC: true,
      connectSeparatedPoints: false,
      animatedZooms: false,
      strokeWidth: 1.4,
      axes: { x: { axisLabelWidth: 80 }, y: { axisLabelWidth: 70 } },
    };
    const make = (name, labels, options) =>
      new Dygraph(document.getElementById('chart-' + name), rows[name],
                  Object.assign({ labels: labels }, common, readout(name), options));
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
    root.dataset.samples = String(held);
    if (held === 0 || drawPending) return;
    drawPending = true;
    requestAnimationFrame(function () {
      drawPending = false;
      if (charts === null) {
        makeCharts();
        return;
      }
      syncing = true;
      for (const [name, g] of Object.entries(charts)) {
        const options = { file: rows[name] };
        if (following) options.dateWindow = null;
        g.updateOptions(options);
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

  document.getElementById('follow').addEventListener('click', function () {
    following = true;
    this.disabled = true;
    syncing = true;
    if (charts !== null) {
      for (const g of Object.values(charts)) g.updateOptions({ dateWindow: null });
    }
    syncing = false;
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
