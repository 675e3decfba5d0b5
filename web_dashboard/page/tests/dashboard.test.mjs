// The dashboard page in Debian's chromium against a real skyrail and database: log in with an
// Argon2id password, start and stop, the mode, Refresh, the grid's pages, Export and Logout; the
// session kept alive before login; the range's date and time inputs, written as the grid writes
// dates whatever the browser's locale (en-US and de-DE), and an error that stays; what a Refresh
// that finds no rows says.
import test from 'node:test';
import assert from 'node:assert';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};

function browserPath() {
  const p = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
  if (!fs.existsSync(p)) throw new Error(`chromium not found at ${p}: install Debian's chromium or set CHROMIUM_PATH`);
  return p;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// SKYRAIL_SHOTS names a folder for screenshots of the page to look at; none are taken without it.
async function shot(page, name) {
  const dir = process.env.SKYRAIL_SHOTS;
  if (dir) await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: true });
}

// The grid's date form, dd/mm/yyyy, of a day some days from today (local time).
function gridDate(daysFromToday = 0) {
  const d = new Date(Date.now() + daysFromToday * 86400000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`;
}

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('dashboard in the browser', { timeout: 120000 }, async (t) => {
  const peer = env('SKYRAIL_PEER');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skyrail-page-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(env('SKYRAIL_BIN'), path.join(dir, 'skyrail'));
  fs.chmodSync(path.join(dir, 'skyrail'), 0o755);
  fs.mkdirSync(path.join(dir, 'run'));
  const db = path.join(dir, 'dbs', 'main.fdb');
  execFileSync(env('MAKEDB'), [db]);
  const hash = execFileSync(peer, ['hash', 'Tr0ub4dor&3']).toString().trim();
  assert.match(hash, /^\$argon2id\$/);
  const port = await freePort();
  fs.writeFileSync(
    path.join(dir, 'settings.ini'),
    `\ufeff[Skyrail]\r\nport=${port}\r\n[General]\r\nadmin_pass=${hash}\r\nviewer_pass=\r\n`,
  );
  execFileSync(peer, ['seed', db, '60']);
  const row = () => execFileSync(peer, ['row', db]).toString().trim();

  const server = spawn(path.join(dir, 'skyrail'), [], {
    cwd: dir,
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', VEK_RUNTIME_DIR: path.join(dir, 'run') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => server.once('exit', (code) => resolve(code)));
  t.after(async () => {
    if (server.exitCode === null) server.kill('SIGKILL');
    await ended;
  });
  const base = `http://127.0.0.1:${port}/`;
  await until('the server', async () => {
    try {
      return (await fetch(base)).ok;
    } catch {
      return false;
    }
  });

  const launch = async (lang) => {
    const b = await chromium.launch({ executablePath: browserPath(), headless: true, args: ['--no-sandbox', `--lang=${lang}`] });
    t.after(() => b.close());
    return b;
  };
  const browser = await launch('en-US');
  const context = await browser.newContext({ acceptDownloads: true, locale: 'en-US' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Before login the page's timer keeps its session alive.
  const keptAlive = page.waitForResponse((r) => r.url().endsWith('/api/keepalive'), { timeout: 15000 });
  await page.goto(base);
  assert.strictEqual((await keptAlive).status(), 200);

  // Login: a wrong entry leaves the overlay and the entry; the right one opens the page.
  await page.locator('#login_hide').waitFor({ state: 'visible' });
  await page.fill('#login_text', 'wrong');
  const wrongAnswered = page.waitForResponse((r) => r.url().endsWith('/api/login'));
  await page.click('#IWButton2');
  await wrongAnswered;
  await page.waitForTimeout(300);
  assert.ok(await page.locator('#login_hide').isVisible());
  assert.strictEqual(await page.inputValue('#login_text'), 'wrong');
  assert.strictEqual(await page.textContent('#login_message'), 'Wrong password');
  assert.ok(await page.locator('#login_message').isVisible());
  await page.fill('#login_text', 'Tr0ub4dor&3');
  await page.click('#IWButton2');
  await page.locator('#login_hide').waitFor({ state: 'hidden' });
  assert.strictEqual(await page.textContent('#login_message'), '');
  assert.ok(await page.locator('#button_stopped').isVisible());
  assert.ok(await page.locator('#button_manual').isVisible());

  // Start: shown at once and written; once taken (starred) the poll keeps it, mode disabled.
  await page.click('#button_stopped');
  await page.locator('#button_started').waitFor({ state: 'visible' });
  assert.strictEqual(row(), 'manual started');
  execFileSync(peer, ['star', db]);
  await until('the starred value', () => row() === 'manual started*');
  await page.waitForTimeout(3500); // one poll
  assert.ok(await page.locator('#button_started').isVisible());
  assert.ok(await page.locator('#button_manual').isDisabled());

  // Stop, then the mode.
  await page.click('#button_started');
  await page.locator('#button_stopped').waitFor({ state: 'visible' });
  assert.strictEqual(row(), 'manual stopped');
  assert.ok(await page.locator('#button_manual').isEnabled());
  await page.click('#button_manual');
  await page.locator('#button_auto').waitFor({ state: 'visible' });
  assert.strictEqual(row(), 'auto stopped');
  // Nobody takes the command: after two polls the page says so; once it is taken, no more.
  await page.locator('#hub_state').waitFor({ state: 'visible', timeout: 15000 });
  assert.strictEqual(await page.textContent('#hub_state'), 'Tillmaster does not answer');
  execFileSync(peer, ['star', db]);
  await page.locator('#hub_state').waitFor({ state: 'hidden', timeout: 15000 });
  assert.ok(await page.locator('#button_auto').isVisible());

  // The Charts tab before the first Refresh says how to fill it.
  assert.ok(await page.locator('#chart_note').isVisible());
  // The range: today 00:00 to 23:59, the dates as the grid writes them (not in the browser's
  // month-first form) and the times on the 24-hour clock.
  await page.click('#tab_cashiers_tab');
  const today = await page.inputValue('#from_');
  assert.strictEqual(today, gridDate());
  assert.strictEqual(await page.inputValue('#to_'), today);
  assert.strictEqual(await page.inputValue('#from_time'), '00:00');
  assert.strictEqual(await page.inputValue('#to_time'), '23:59');
  // The date picker opens on the date typed and writes its choice back in the same form.
  await page.click('#from_pick');
  assert.strictEqual(await page.inputValue('#from_picker'), today.split('/').reverse().join('-'));
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    const p = document.getElementById('to_picker');
    p.value = '2026-03-02';
    p.dispatchEvent(new Event('change'));
  });
  assert.strictEqual(await page.inputValue('#to_'), '02/03/2026');
  await page.fill('#to_', today);
  await shot(page, 'range-en-US');
  // An emptied date: the error names the field by its label and outlasts the polls.
  await page.fill('#from_', '');
  await page.click('#IWButton1');
  await until('the error', async () => (await page.textContent('#page_error')) === 'From: "" is not a date');
  await page.waitForResponse((r) => r.url().endsWith('/api/poll') && r.status() === 200, { timeout: 15000 });
  assert.strictEqual(await page.textContent('#page_error'), 'From: "" is not a date');
  await page.fill('#from_', today);

  // A Refresh that finds no rows: the grid and the Charts tab say so in place of the note shown
  // before it, and a range that ends before it starts says that plainly.
  await page.fill('#from_', gridDate(1));
  await page.click('#IWButton1');
  const reversed = 'No rows: the range ends before it starts (To is before From)';
  await until('the reversed range', async () => (await page.textContent('#dblist_info')) === reversed);
  await page.click('#tab_charts_tab');
  assert.ok(await page.locator('#chart_note').isVisible());
  assert.strictEqual(await page.textContent('#chart_note'), reversed);
  await shot(page, 'charts-reversed');
  await page.click('#tab_cashiers_tab');
  await page.fill('#from_', '01/01/2020');
  await page.fill('#to_', '31/01/2020');
  await page.click('#IWButton1');
  await until('no rows', async () => (await page.textContent('#dblist_info')) === 'No rows');
  assert.strictEqual(await page.textContent('#chart_note'), 'No rows');
  await page.fill('#from_', today);
  await page.fill('#to_', today);

  // Refresh of today's seeded statistics: titles are text, 50 rows a page.
  await page.click('#IWButton1');
  await until('the grid', async () => (await page.locator('#dblist tbody tr').count()) === 50);
  assert.ok(await page.locator('#chart_note').isHidden());
  const cells = await page.locator('#dblist tbody tr td:nth-child(2)').allTextContents();
  assert.ok(cells.includes('<script>window.pwned=1</script>'));
  assert.ok(cells.includes('<img src=x onerror="window.pwned=2">'));
  assert.strictEqual(await page.locator('#dblist img, #dblist script').count(), 0);
  assert.strictEqual(await page.evaluate(() => window.pwned), undefined);
  const first = await page.locator('#dblist tbody tr').first().locator('td').allTextContents();
  assert.strictEqual(first[0], today); // the grid writes the date as the range does
  assert.strictEqual(first[2], '1');
  await page.click('#dblist_next');
  await until('page two', async () => (await page.locator('#dblist tbody tr').count()) === 10);
  await page.click('#dblist_prev');
  await until('page one', async () => (await page.locator('#dblist tbody tr').count()) === 50);

  // Export: a workbook of all the rows, named by the local time.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export_button')]);
  assert.match(download.suggestedFilename(), /^\d{8}_\d{4}\.xlsx$/);
  const file = path.join(dir, download.suggestedFilename());
  await download.saveAs(file);
  const python = process.env.PYTHON || '/usr/bin/python3';
  const count = execFileSync(python, [
    '-c',
    'import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).active.max_row)',
    file,
  ]).toString().trim();
  assert.strictEqual(count, '61');
  const labels = () => page.evaluate(() => Chart.getChart(document.getElementById('mainchart')).data.labels);
  assert.strictEqual(typeof (await labels())[0], 'string'); // one day: the desk alone

  // A chart of many days: every bar group names its day beside its desk, and no value label is
  // printed over another (most bars are too narrow to carry one).
  execFileSync(peer, ['days', db, '400']);
  await page.fill('#from_', gridDate(-401));
  await page.click('#IWButton1');
  await until('the days', async () => (await page.textContent('#dblist_info')) === 'Rows 1-50 of 860');
  await page.click('#tab_charts_tab');
  await page.waitForTimeout(300);
  const drawn = await page.evaluate(() => {
    const boxes = [];
    const fill = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
      if (this.font.startsWith('11px')) {
        const w = this.measureText(text).width;
        boxes.push([x - w / 2, x + w / 2, y - 11, y]);
      }
      return fill.call(this, text, x, y, ...rest);
    };
    Chart.getChart(document.getElementById('mainchart')).draw();
    CanvasRenderingContext2D.prototype.fillText = fill;
    return boxes;
  });
  const many = await labels();
  assert.strictEqual(many.length, 860);
  assert.ok(Array.isArray(many[0]) && /^\d{2}\/\d{2}\/\d{4}$/.test(many[0][0]) && many[0][1] === 'Early desk', String(many[0]));
  assert.ok(drawn.length < 3 * 860);
  for (let i = 0; i < drawn.length; ++i)
    for (let j = 0; j < i; ++j) {
      const [a, b] = [drawn[i], drawn[j]];
      assert.ok(a[1] <= b[0] || a[0] >= b[1] || a[3] <= b[2] || a[2] >= b[3], `value labels ${j} and ${i} overlap`);
    }
  await page.click('#tab_cashiers_tab');

  assert.strictEqual(await page.textContent('#page_error'), '');

  // A browser of a day-first, dotted locale writes the range as the grid does too.
  {
    const de = await (await launch('de-DE')).newContext({ locale: 'de-DE' });
    const p = await de.newPage();
    p.setDefaultTimeout(10000);
    p.on('pageerror', (e) => errors.push(String(e)));
    await p.goto(base);
    assert.strictEqual(await p.evaluate(() => new Intl.DateTimeFormat().format(new Date(2026, 11, 17))), '17.12.2026');
    await p.locator('#login_hide').waitFor({ state: 'visible' });
    await p.fill('#login_text', 'Tr0ub4dor&3');
    await p.click('#IWButton2');
    await p.locator('#login_hide').waitFor({ state: 'hidden' });
    await p.click('#tab_cashiers_tab');
    assert.strictEqual(await p.inputValue('#from_'), today);
    assert.strictEqual(await p.inputValue('#to_time'), '23:59');
    await p.click('#IWButton1');
    await until('the grid (de-DE)', async () => (await p.locator('#dblist tbody tr').count()) === 50);
    assert.strictEqual(await p.locator('#dblist tbody tr').first().locator('td').first().textContent(), today);
    await shot(p, 'range-de-DE');
    await de.close();
  }

  // Logout: the overlay again, grid and chart emptied, and the API refuses.
  await page.click('#IWButton3');
  await page.locator('#login_hide').waitFor({ state: 'visible' });
  await until('the grid emptied', async () => (await page.locator('#dblist tbody tr').count()) === 0);
  const bars = await page.evaluate(() => Chart.getChart(document.getElementById('mainchart')).data.labels.length);
  assert.strictEqual(bars, 0);
  assert.match(await page.textContent('#chart_note'), /^No statistics yet/);
  const refused = await page.evaluate(async () => (await fetch('/api/poll', { method: 'POST', body: '{}' })).status);
  assert.strictEqual(refused, 403);

  // Wrong entries until the limit: each says so; then even the right password is refused, with
  // a message that says when to try again.
  await page.locator('#login_hide').waitFor({ state: 'visible' });
  const loginMessage = async (text) => {
    await page.fill('#login_text', text);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/login'));
    await page.click('#IWButton2');
    await answered;
    return until('the login message', async () => await page.textContent('#login_message'));
  };
  let said = '';
  for (let i = 0; i < 6 && !said.startsWith('Too many'); ++i) {
    said = await loginMessage('wrong' + i);
    assert.match(said, /^(Wrong password|Too many wrong passwords: try again in \d+ seconds?)$/);
  }
  said = await loginMessage('Tr0ub4dor&3');
  const wait = said.match(/^Too many wrong passwords: try again in (\d+) seconds?$/);
  assert.ok(wait, said);
  assert.ok(Number(wait[1]) >= 1 && Number(wait[1]) <= 60, said);
  assert.ok(await page.locator('#login_hide').isVisible());
  assert.deepStrictEqual(errors, []);

  server.kill('SIGTERM');
  assert.strictEqual(await ended, 0, stderr);
});
