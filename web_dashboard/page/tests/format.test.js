// The chart's bar labels and the grid's figures: C's "%g" (expected texts as printf gives them).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { formatG, cellText } = require('../format.js');

test('formatG writes numbers as printf("%g") does', () => {
  const table = [
    [0, '0'],
    [1, '1'],
    [-1, '-1'],
    [0.5, '0.5'],
    [2.99999952, '3'],
    [4.333333333, '4.33333'],
    [123456, '123456'],
    [1234567, '1.23457e+06'],
    [999999.5, '1e+06'],
    [100000, '100000'],
    [0.0001, '0.0001'],
    [0.00001234, '1.234e-05'],
    [3.14159265, '3.14159'],
    [1e21, '1e+21'],
    [-42.125, '-42.125'],
    [1e-300, '1e-300'],
    [65.5, '65.5'],
    [2.5e-7, '2.5e-07'],
  ];
  for (const [value, text] of table) assert.strictEqual(formatG(value), text, `formatG(${value})`);
});

test('grid cells: integers whole, other numbers as %g, NULL empty, text as it is', () => {
  assert.strictEqual(cellText(42, true), '42');
  assert.strictEqual(cellText(2.5, false), '2.5');
  assert.strictEqual(cellText(null, false), '');
  assert.strictEqual(cellText('<b>x</b>', false), '<b>x</b>');
});

test('range dates: shown dd/mm/yyyy as the grid shows them, read back for the date picker', () => {
  const { dateText, isoDate } = require('../format.js');
  const shown = [
    ['2026-12-17', '17/12/2026'],
    ['17/12/2026', '17/12/2026'],
    ['', ''],
    [null, ''],
    ['2026-1-2', '2026-1-2'], // not the picker's form: left for the server to name
  ];
  for (const [value, text] of shown) assert.strictEqual(dateText(value), text, `dateText(${value})`);
  const read = [
    ['17/12/2026', '2026-12-17'],
    [' 2/3/2026 ', '2026-03-02'],
    ['2026-03-02', '2026-03-02'],
    ['12/17', ''],
    ['noon', ''],
    ['', ''],
  ];
  for (const [text, value] of read) assert.strictEqual(isoDate(text), value, `isoDate(${text})`);
});
