// The dashboard page: draws the state each answer of the server returns. Every rule (login,
// which button may be pressed, what is written) is the server's; this only shows and asks.
(function () {
  'use strict';
  const { formatG, cellText, dateText, isoDate } = self.skyrailFormat;
  const $ = (id) => document.getElementById(id);
  const PAGE_ROWS = 50;
  const BUTTONS = ['button_stopped', 'button_started', 'button_manual', 'button_auto'];
  const RANGE = ['from_', 'from_time', 'to_', 'to_time'];
  const DATES = ['from_', 'to_'];

  let rows = [];
  let firstRow = 0;
  let chart = null;
  let weblink = '';
  let rangeShown = false;
  let chartNote = ''; // the Charts tab's note before the first Refresh, as the page has it
  let rowsNote = 'No rows'; // said by the grid and the chart when the last Refresh found none
  let busy = false;
  let errorByPoll = false; // the text shown is the poll's own, cleared when it gets through again

  // An error stays until the next click (or, when the poll's own, until the poll gets through).
  function showError(text, byPoll) {
    $('page_error').textContent = text || '';
    errorByPoll = !!text && !!byPoll;
  }

  // The statistics leave the page with the login: grid and chart empty until the next Refresh.
  function clearStats() {
    rows = [];
    firstRow = 0;
    rowsNote = 'No rows';
    $('chart_note').textContent = chartNote;
    $('chart_note').hidden = false;
    drawGrid();
    if (chart) drawChart();
  }

  function lock(on) {
    busy = on;
    $('page_lock').hidden = !on;
  }

  // The state of one answer: overlay, buttons, range edits (once), the logo's address.
  function draw(state) {
    if (!state || typeof state !== 'object') return;
    if ('login_message' in state) $('login_message').textContent = state.login_message || '';
    if ('login_hide' in state) {
      $('login_hide').hidden = !state.login_hide;
      if (state.login_hide) $('login_text').focus();
    }
    if (state.buttons) {
      for (const id of BUTTONS) {
        const b = state.buttons[id];
        if (!b) continue;
        $(id).hidden = !b.visible;
        $(id).disabled = !b.enabled;
      }
    }
    if (state.range && (!rangeShown || state.login_hide)) {
      // Dates as the grid writes them, dd/mm/yyyy; times on the 24-hour clock as the server sends them.
      for (const id of RANGE) $(id).value = DATES.includes(id) ? dateText(state.range[id]) : state.range[id];
      rangeShown = !state.login_hide;
    }
    if ('weblink' in state) weblink = state.weblink || '';
    if ('hub_message' in state) {
      // The state buttons show the last state Tillmaster wrote, not a live one.
      $('hub_state').textContent = state.hub_message || '';
      $('hub_state').hidden = !state.hub_message;
      $('header_main').classList.toggle('hub_silent', !!state.hub_message);
    }
    if (Array.isArray(state.rows)) {
      // What the Refresh found takes the place of the note shown before the first one.
      rowsNote = state.note || 'No rows';
      $('chart_note').textContent = rowsNote;
      rows = state.rows;
      firstRow = 0;
      drawGrid();
      drawChart();
    }
  }

  async function call(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    return res;
  }

  // byPoll: an error shown goes again once the poll gets through (the database back, say).
  async function answer(res, byPoll) {
    if (res.status === 403) return { refused: true };
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (data) draw(data);
    if (!res.ok) showError((data && data.error) || 'The server answered ' + res.status, byPoll);
    return { data, ok: res.ok };
  }

  // A click: the page stays locked until the answer is drawn. A toggle answered busy (the command
  // row held by other writers; nothing changed) is sent again a few times.
  async function action(path, body) {
    if (busy) return;
    lock(true);
    showError('');
    try {
      let res = await call(path, body);
      const toggle = path === '/api/run' || path === '/api/mode';
      for (let i = 0; toggle && res.status === 503 && res.headers.get('Retry-After') && i < 5; i++) {
        await new Promise((resolve) => setTimeout(resolve, 500 + Math.random() * 500));
        res = await call(path, body);
      }
      const r = await answer(res);
      if (r.refused) {
        // The session is gone (ended, expired or logged out elsewhere): start anew.
        $('login_hide').hidden = false;
        location.reload();
      }
      return r;
    } catch (e) {
      showError('The server cannot be reached');
    } finally {
      lock(false);
    }
  }

  // The 3-second timer: the poll once logged in, before that a keep-alive of the session. It
  // never locks the page and waits while a click runs.
  async function poll() {
    if (busy) return;
    try {
      if (!$('login_hide').hidden) {
        const res = await call('/api/keepalive');
        // The session has ended (the server restarted): a new one, before a login meets the old.
        if (res.status === 403) location.reload();
        else if (errorByPoll) showError('');
        return;
      }
      const res = await call('/api/poll');
      if (res.status === 403) {
        $('login_hide').hidden = false;
        clearStats();
        return;
      }
      if (errorByPoll) showError('');
      await answer(res, true);
    } catch (e) {
      if (!$('page_error').textContent || errorByPoll) showError('The server cannot be reached', true);
    }
  }

  function drawGrid() {
    const body = $('dblist').tBodies[0];
    body.replaceChildren();
    const last = Math.min(rows.length, firstRow + PAGE_ROWS);
    for (let i = firstRow; i < last; ++i) {
      const r = rows[i];
      const tr = document.createElement('tr');
      const cells = [
        [r[0], false, false],
        [r[1], false, false],
        [r[2], true, true],
        [r[3], true, true],
        [r[4], false, true],
      ];
      for (const [value, integer, number] of cells) {
        const td = document.createElement('td');
        td.textContent = cellText(value, integer);
        if (number) td.className = 'num';
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    $('dblist_prev').classList.toggle('off', firstRow === 0);
    $('dblist_next').classList.toggle('off', last >= rows.length);
    $('dblist_info').textContent = rows.length ? `Rows ${firstRow + 1}-${last} of ${rows.length}` : rowsNote;
  }

  // Each bar's value above it, as "%g", where it fits: no wider than its bar and its gap, and clear
  // of the label drawn before it at that height, so many narrow bars show no value rather than a band
  // of overprinted ones.
  const valueLabels = {
    id: 'valueLabels',
    afterDatasetsDraw(c) {
      const ctx = c.ctx;
      ctx.save();
      ctx.font = '11px "DejaVu Sans", Arial, sans-serif';
      ctx.fillStyle = '#333';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'bottom';
      const drawn = []; // [left, right, top, bottom] of every label drawn
      const clear = (box) => drawn.every((d) => box[1] <= d[0] || box[0] >= d[1] || box[3] <= d[2] || box[2] >= d[3]);
      c.data.datasets.forEach((ds, i) => {
        const meta = c.getDatasetMeta(i);
        if (meta.hidden) return;
        meta.data.forEach((bar, j) => {
          const v = ds.data[j];
          if (v === null || v === undefined) return;
          const text = formatG(v);
          const width = ctx.measureText(text).width;
          const { x, y, width: barWidth } = bar.getProps(['x', 'y', 'width'], true);
          if (width > barWidth * 1.6) return;
          const box = [x - width / 2 - 1, x + width / 2 + 1, y - 15, y - 2];
          if (!clear(box)) return;
          drawn.push(box);
          ctx.fillText(text, x, y - 2);
        });
      });
      ctx.restore();
    },
  };

  // Shadows under the bars.
  const barShadows = {
    id: 'barShadows',
    beforeDatasetDraw(c) {
      c.ctx.save();
      c.ctx.shadowColor = 'rgba(0, 0, 0, 0.35)';
      c.ctx.shadowBlur = 4;
      c.ctx.shadowOffsetX = 3;
      c.ctx.shadowOffsetY = 3;
    },
    afterDatasetDraw(c) {
      c.ctx.restore();
    },
  };

  // A bar group's label: the desk, and its day too when the rows cover more than one day (the date
  // part of the visit date).
  function chartLabels() {
    const day = (r) => (r[0] === null ? '' : String(r[0]).split(' ')[0]);
    const days = new Set(rows.map(day));
    return rows.map((r) => {
      const desk = r[1] === null ? '' : r[1];
      return days.size > 1 ? [day(r), desk] : desk;
    });
  }

  function drawChart() {
    $('chart_note').hidden = rows.length > 0;
    const labels = chartLabels();
    const series = [
      ['Average visit', 4, '#99CC00'],
      ['Total customers', 2, '#33CCCC'],
      ['Total duration', 3, '#FFCC00'],
    ];
    const datasets = series.map(([label, column, colour]) => ({
      label,
      data: rows.map((r) => r[column]),
      backgroundColor: colour,
      borderColor: colour,
    }));
    if (chart) {
      chart.data.labels = labels;
      chart.data.datasets = datasets;
      chart.update();
      return;
    }
    chart = new Chart($('mainchart'), {
      type: 'bar',
      data: { labels, datasets },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        layout: { padding: { top: 18 } },
        // Room above the tallest bar for its value, below the legend.
        scales: { y: { beginAtZero: true, grace: '12%' } },
        plugins: { legend: { position: 'top' } },
      },
      plugins: [barShadows, valueLabels],
    });
  }

  function range() {
    const r = {};
    for (const id of RANGE) r[id] = $(id).value;
    return r;
  }

  async function exportRows() {
    if (busy) return;
    lock(true);
    showError('');
    try {
      const res = await call('/api/export');
      if (res.status === 403) {
        location.reload();
        return;
      }
      if (!res.ok) {
        await answer(res);
        return;
      }
      const disposition = res.headers.get('Content-Disposition') || '';
      const m = /filename="([^"]+)"/.exec(disposition);
      const blob = await res.blob();
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = m ? m[1] : 'export.xlsx';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    } catch (e) {
      showError('The server cannot be reached');
    } finally {
      lock(false);
    }
  }

  function selectTab(name) {
    for (const t of ['tab_charts', 'tab_cashiers']) {
      $(t).hidden = t !== name;
      $(t + '_tab').classList.toggle('active', t === name);
    }
    if (name === 'tab_charts' && chart) chart.resize();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('login_form').addEventListener('submit', async (e) => {
      e.preventDefault();
      $('login_message').textContent = '';
      const r = await action('/api/login', { password: $('login_text').value });
      if (r && r.data && r.data.logged_in) {
        $('login_text').value = '';
        $('login_message').textContent = '';
        poll();
      }
    });
    $('IWButton3').addEventListener('click', async () => {
      const r = await action('/api/logout');
      if (r && r.ok) clearStats();
    });
    for (const id of ['button_stopped', 'button_started'])
      $(id).addEventListener('click', () => action('/api/run'));
    for (const id of ['button_manual', 'button_auto']) $(id).addEventListener('click', () => action('/api/mode'));
    $('IWButton1').addEventListener('click', () => action('/api/refresh', range()));
    $('export_button').addEventListener('click', exportRows);
    $('dblist_prev').addEventListener('click', (e) => {
      e.preventDefault();
      if (firstRow > 0) {
        firstRow = Math.max(0, firstRow - PAGE_ROWS);
        drawGrid();
      }
    });
    $('dblist_next').addEventListener('click', (e) => {
      e.preventDefault();
      if (firstRow + PAGE_ROWS < rows.length) {
        firstRow += PAGE_ROWS;
        drawGrid();
      }
    });
    // The date picker opens on the date typed (today when none is) and writes its choice back in the
    // grid's form.
    for (const id of DATES) {
      const picker = $(id + 'picker'); // from_picker beside from_
      $(id + 'pick').addEventListener('click', () => {
        picker.value = isoDate($(id).value);
        try {
          picker.showPicker();
        } catch (e) {
          picker.focus();
        }
      });
      picker.addEventListener('change', () => {
        if (picker.value) $(id).value = dateText(picker.value);
        $(id).focus();
      });
    }
    $('tab_charts_tab').addEventListener('click', () => selectTab('tab_charts'));
    $('tab_cashiers_tab').addEventListener('click', () => selectTab('tab_cashiers'));
    $('IWImage1').addEventListener('click', () => {
      if (/^https?:\/\//i.test(weblink)) window.open(weblink, '_blank', 'noopener,noreferrer');
    });
    chartNote = $('chart_note').textContent;
    drawGrid();
    poll();
    setInterval(poll, 3000);
  });
})();
