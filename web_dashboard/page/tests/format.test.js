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
