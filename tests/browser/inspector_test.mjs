// The inspector's page in Debian's chromium against the fake API (fake_inspector.py): log in,
// see an exchange arrive live, open it, replay it, and check that a recorded body holding
// markup and script runs nothing. Exits 0 when all holds, 1 otherwise; takes a screenshot.
//   node inspector_test.mjs [--screenshot FILE]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { expectShownAsText, fail, hostile, runInChromium, watch } from './page_checks.mjs';

const here = new URL('.', import.meta.url).pathname;
const screenshotArg = process.argv.indexOf('--screenshot');
const screenshot = screenshotArg > 0 ? process.argv[screenshotArg + 1] : `${tmpdir()}/vexor-inspector.png`;
const python = process.env.VEXOR_PYTHON || '/usr/bin/python3';
const token = '0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b';

async function startFake() {
  const child = spawn(python, [`${here}fake_inspector.py`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => fail(`the fake API exited with ${code}`)),
  ]);
  const port = /^PORT (\d+)$/.exec(line)?.[1] ?? fail(`the fake API said ${line}`);
  return { child, base: `http://127.0.0.1:${port}` };
}

async function run(page, base) {
  const nothingRan = watch(page);

  await page.goto(`${base}/inspect/`);
  await page.locator('#login').waitFor();
  await page.fill('#token', 'not-the-token');
  await page.click('#login-form button[type=submit]');
  await page.locator('#login-error', { hasText: 'opens no tunnel' }).waitFor();
  await page.fill('#token', token);
  await page.click('#login-form button[type=submit]');
  await page.locator('#exchanges tbody tr').first().waitFor();
  await page.locator('#login').waitFor({ state: 'hidden' });
  const cookies = await page.context().cookies();
  if (cookies.some((c) => c.value.includes(token))) fail('the token reached a cookie');

  // A request arrives while the page is open: it appears without a reload.
  const added = await fetch(`${base}/__fake/exchange`, {
    method: 'POST',
    body: JSON.stringify({
      started: '2026-12-16T07:07:30.500Z', visitor: '198.51.100.23', method: 'POST',
      target: '/comments?post=7', status: 201, duration_ms: 12.75, outcome: 'answered', reason: null,
      request_bytes: hostile.length, response_bytes: hostile.length, replay_of: null,
      request_headers: [['Host', '5f2b9a61c0de.tunnel.example'], ['Content-Type', 'text/html']],
      response_headers: [['Content-Type', 'text/html; charset=utf-8']],
      request_body_b64: Buffer.from(hostile).toString('base64'),
      response_body_b64: Buffer.from(hostile).toString('base64'),
      request_truncated: false, response_truncated: false,
      to_tunnel_ms: 0.3, reply_ms: 12.6, written_ms: 12.75,
    }),
  }).then((response) => response.json());
  const row = page.locator(`#exchanges tbody tr[data-id="${added.id}"]`);
  await row.waitFor();
  if (await page.locator('#exchanges tbody tr').first().getAttribute('data-id') !== String(added.id)) {
    fail('the new exchange is not at the top of the list');
  }

  // Its detail: the markup shown as text, nothing run.
  await row.click();
  await expectShownAsText(page, '/comments?post=7');
  await page.locator('#request-headers td', { hasText: 'text/html' }).waitFor();

  // A replay: the answer arrives as a new exchange marked as one.
  await page.click('#replay');
  await page.locator('#detail-summary', { hasText: `a replay of #${added.id}` }).waitFor();
  await page.locator('#exchanges .replay', { hasText: `replay of #${added.id}` }).waitFor();

  // An edited replay: another method, the same path.
  await page.click('#edit');
  await page.fill('#edit-method', 'PUT');
  await page.click('#editor button[type=submit]');
  await page.locator('#detail-title', { hasText: 'PUT /comments?post=7' }).waitFor();

  // A WebSocket's messages, both ways.
  await page.locator('#websockets tbody tr', { hasText: '/live' }).click();
  await page.locator('#messages li.in', { hasText: 'ping' }).waitFor();
  await page.locator('#messages li.out', { hasText: 'pong' }).waitFor();

  // Filters hide what does not match.
  await page.fill('#filter-path', 'webhooks');
  const visible = await page.locator('#exchanges tbody tr:visible').count();
  if (visible !== 1) fail(`${visible} rows match "webhooks"`);
  await page.fill('#filter-path', '');

  // An image body is drawn from a blob: URL.
  await page.locator('#exchanges tbody tr[data-id="2"]').click();
  const src = await page.locator('#response-body img').getAttribute('src');
  if (!src?.startsWith('blob:')) fail(`the image is shown from ${src}`);

  // Back to the hostile exchange for the screenshot.
  await row.click();
  await page.locator('#detail-title', { hasText: '/comments?post=7' }).waitFor();
  await page.screenshot({ path: screenshot, fullPage: true });

  await nothingRan();
}

const fake = await startFake();
await runInChromium(`inspector page (screenshot in ${screenshot})`,
  (page) => run(page, fake.base), () => fake.child.kill());
