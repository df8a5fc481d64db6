// Drives the admin panel of a running server in headless Chromium.
// Usage: node panel_browser.cjs <admin base URL> <password> <channel source URL> <screenshot dir>
// Environment: PANEL_PLAYWRIGHT (path of the playwright-core package), PANEL_CHROMIUM (browser).
'use strict';
const path = require('path');
const { chromium } = require(process.env.PANEL_PLAYWRIGHT);

const [base, password, sourceUrl, shots] = process.argv.slice(2);
const channel = 'panel-test';

function step(text) {
  console.log(`step: ${text}`);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.PANEL_CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.setDefaultTimeout(15000);
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  try {
    step('the panel without a login goes to the login page');
    await page.goto(`${base}/admin/channels`);
    await page.waitForURL(`${base}/admin/login`);
    await page.getByRole('button', { name: 'Log in' }).waitFor();

    step('a wrong password shows the API message');
    await page.getByLabel('Username').fill('admin');
    await page.getByLabel('Password').fill('not-the-password');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('alert').filter({ hasText: 'Invalid credentials' }).waitFor();
    await shot('login');

    step('log in');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/admin/channels`);
    await page.getByRole('heading', { name: 'Channels' }).waitFor();
    await page.getByText('No channels yet.').waitFor();

    step('add a channel');
    await page.getByRole('button', { name: 'Add channel' }).click();
    await page.getByLabel('Name').fill(channel);
    await page.getByLabel('Title').fill('Panel test channel');
    await page.getByLabel('Source URLs').fill(sourceUrl);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.waitForURL(`${base}/admin/channels`);
    const row = page.locator('tr', { hasText: channel });
    await row.waitFor();

    step('the channel becomes active with its stream information');
    await row.locator('.badge', { hasText: /^active$/ }).waitFor({ timeout: 30000 });
    await row.locator('.stream-info', { hasText: /320x240 .*h264/ }).waitFor({ timeout: 30000 });
    await shot('channels');

    step('adding it again shows the API error');
    await page.getByRole('button', { name: 'Add channel' }).click();
    await page.getByLabel('Name').fill(channel);
    await page.getByLabel('Source URLs').fill(sourceUrl);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: /already exists.*HTTP 400/ }).waitFor();
    await shot('add-error');
    await page.getByRole('button', { name: 'Cancel' }).click();

    step('disable and enable it');
    await row.getByRole('button', { name: 'Disable' }).click();
    await row.locator('.badge', { hasText: 'disabled' }).waitFor();
    await row.getByRole('button', { name: 'Enable' }).click();
    await row.getByRole('button', { name: 'Disable' }).waitFor();

    step('read its logs');
    await row.getByRole('link', { name: 'Logs' }).click();
    await page.waitForURL(`${base}/admin/logs/channel/${channel}`);
    await page.getByRole('heading', { name: 'Channel logs' }).waitFor();
    await page.locator('tbody tr').first().waitFor();
    await shot('channel-logs');

    step('the other main pages');
    for (const [link, heading, name] of [
      ['System', 'System now', 'system'],
      ['Viewer sessions', 'Viewer sessions', 'sessions'],
      ['Settings', 'Settings', 'settings'],
      ['Traffic', 'Traffic', 'traffic'],
    ]) {
      await page.locator('nav').getByRole('link', { name: link, exact: true }).click();
      await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      await page.waitForLoadState('networkidle');
      await shot(name);
    }

    step('delete the channel');
    await page.locator('nav').getByRole('link', { name: 'Channels', exact: true }).click();
    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No channels yet.').waitFor();

    step('log out');
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${base}/admin/login`);
    await page.goto(`${base}/admin/channels`);
    await page.waitForURL(`${base}/admin/login`);

    if (consoleErrors.length) throw new Error(`script errors in the page: ${consoleErrors.join('; ')}`);
    console.log('panel: all steps passed');
  } catch (e) {
    await shot('failure').catch(() => {});
    console.error(`panel: failed: ${e && e.stack ? e.stack : e}`);
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
