// What both page tests share: the hostile body, a watch over what a page runs or opens, and the
// run of one test in Debian's chromium.
import { chromium } from 'playwright-core';

// What a visitor's request may hold: markup, a script, and an image whose error handler runs
// script. Shown as text, none of it may run.
export const hostile = '<script>window.__hostile = "script"; alert(1)</script>' +
  '<img src="x" onerror="window.__hostile = \'onerror\'; alert(2)">';

export function fail(message) {
  throw new Error(message);
}

// Watches `page` for dialogs and errors; the returned check fails when a recorded script ran,
// a dialog opened or the page failed.
export function watch(page) {
  const dialogs = [];
  const errors = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  page.on('pageerror', (error) => errors.push(error.message));
  return async () => {
    const ran = await page.evaluate(() => window.__hostile);
    if (ran !== undefined) fail(`recorded script ran (${ran})`);
    if (dialogs.length > 0) fail(`dialogs opened: ${dialogs.join(', ')}`);
    if (errors.length > 0) fail(`the page failed: ${errors.join('; ')}`);
  };
}

// Waits for the detail of the exchange whose title holds `title`, and checks that its recorded
// response body, the hostile one, is shown as text and became no elements.
export async function expectShownAsText(page, title) {
  await page.locator('#detail-title', { hasText: title }).waitFor();
  const shown = await page.locator('#response-body pre').textContent();
  if (shown !== hostile) fail(`the body is shown as ${JSON.stringify(shown)}`);
  const elements = '#response-body img, #request-body img, #response-body script';
  if (await page.locator(elements).count() !== 0) fail('the body became elements');
}

// Runs `test(page)` in a fresh chromium page, prints what became of it under `title`, calls
// `cleanup` and exits 0 when it passed, 1 otherwise.
export async function runInChromium(title, test, cleanup) {
  const browser = await chromium.launch({
    executablePath: process.env.VEXOR_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  let status = 0;
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.setDefaultTimeout(15000);
    await test(page);
    console.log(`${title}: all checks passed`);
  } catch (error) {
    console.error(`${title}: ${error.message}`);
    status = 1;
  } finally {
    await browser.close();
    await cleanup();
  }
  process.exit(status);
}
