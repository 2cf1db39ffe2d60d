// The inspector's page in Debian's chromium against the real server (server_rig.py): log in,
// see a visitor's request appear live, open it, replay it, and check that a recorded body holding
// markup and script runs nothing. Exits 0 when all holds, 1 otherwise.
//   node server_test.mjs [--screenshot FILE]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { expectShownAsText, fail, hostile, runInChromium, watch } from './page_checks.mjs';

const here = new URL('.', import.meta.url).pathname;
const screenshotArg = process.argv.indexOf('--screenshot');
const screenshot = screenshotArg > 0 ? process.argv[screenshotArg + 1] : `${tmpdir()}/vexor-inspector-server.png`;
const python = process.env.VEXOR_PYTHON || '/usr/bin/python3';

async function startRig() {
  const child = spawn(python, [`${here}server_rig.py`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => fail(`the rig exited with ${code}`)),
  ]);
  const [, port, control, token] = /^READY (\d+) (\d+) (\S+)$/.exec(line) ?? fail(`the rig said ${line}`);
  return { child, base: `http://localhost:${port}`, control: `http://127.0.0.1:${control}`, token };
}

async function visit(rig, method, target, body) {
  const response = await fetch(`${rig.control}/visit`, {
    method: 'POST', body: JSON.stringify({ method, target, body }),
  });
  return (await response.json()).status;
}

async function run(page, rig) {
  const nothingRan = watch(page);

  const response = await page.goto(`${rig.base}/inspect/`);
  const policy = response.headers()['content-security-policy'] ?? '';
  if (!policy.startsWith("default-src 'self'")) fail(`the page's policy is ${policy}`);
  await page.locator('#login').waitFor();
  await page.fill('#token', '00000000-0000-4000-8000-000000000000x');
  await page.click('#login-form button[type=submit]');
  await page.locator('#login-error', { hasText: 'opens no tunnel' }).waitFor();
  await page.fill('#token', rig.token);
  await page.click('#login-form button[type=submit]');
  await page.locator('#login').waitFor({ state: 'hidden' });
  await page.locator('#inspector').waitFor();
  const cookies = await page.context().cookies();
  if (cookies.some((c) => c.value.includes(rig.token))) fail('the token reached a cookie');
  const session = cookies.find((c) => c.name === 'vexor_inspect');
  if (!session?.httpOnly || session.sameSite !== 'Strict') fail('the session cookie is not HttpOnly and Strict');

  // A visitor's request while the page is open: it appears without a reload.
  await page.waitForFunction(() => document.querySelector('#exchanges tbody') !== null);
  const status = await visit(rig, 'POST', '/comments?post=7', hostile);
  if (status !== 201) fail(`the visitor got ${status}`);
  const row = page.locator('#exchanges tbody tr', { hasText: '/comments?post=7' }).first();
  await row.locator('td', { hasText: '201' }).waitFor();
  const id = await row.getAttribute('data-id');

  // Its detail: the markup shown as text, nothing run.
  await row.click();
  await expectShownAsText(page, '/comments?post=7');

  // A replay through the tunnel: its answer arrives as a new exchange marked as one.
  await page.click('#replay');
  await page.locator('#detail-summary', { hasText: `a replay of #${id}` }).waitFor();
  await page.locator('#exchanges .replay', { hasText: `replay of #${id}` }).waitFor();

  await page.locator(`#exchanges tbody tr[data-id="${id}"]`).click();
  await page.locator('#detail-title', { hasText: '/comments?post=7' }).waitFor();
  await page.screenshot({ path: screenshot, fullPage: true });

  await nothingRan();
}

const rig = await startRig();
await runInChromium(`inspector page on the server (screenshot in ${screenshot})`,
  (page) => run(page, rig), async () => {
    rig.child.stdin.end();
    await once(rig.child, 'exit');
  });
