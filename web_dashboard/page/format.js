// Number texts of the dashboard page, shared with its tests under node.
(function (root) {
  'use strict';

  // The C library's "%g": 6 significant digits, trailing zeros dropped, exponent form when the
  // exponent is below -4 or at least 6 (two exponent digits at least).
  function formatG(value) {
    if (value === null || value === undefined || value === '') return '';
    const x = Number(value);
    if (Number.isNaN(x)) return 'nan';
    if (!Number.isFinite(x)) return x < 0 ? '-inf' : 'inf';
    if (x === 0) return Object.is(x, -0) ? '-0' : '0';
    const precision = 6;
    const exp = Number(x.toExponential(precision - 1).split('e')[1]);
    const strip = (s) => (s.indexOf('.') >= 0 ? s.replace(/0+$/, '').replace(/\.$/, '') : s);
    if (exp < -4 || exp >= precision) {
      const [mantissa, e] = x.toExponential(precision - 1).split('e');
      const n = Number(e);
      const digits = String(Math.abs(n)).padStart(2, '0');
      return strip(mantissa) + 'e' + (n < 0 ? '-' : '+') + digits;
    }
    return strip(x.toFixed(Math.max(0, precision - 1 - exp)));
  }

  // A grid cell's text: integers as they are, other numbers as "%g", nothing for NULL.
  function cellText(value, integer) {
    if (value === null || value === undefined) return '';
    if (typeof value !== 'number') return String(value);
    return integer ? String(Math.round(value)) : formatG(value);
  }

  const api = { formatG, cellText };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.skyrailFormat = api;
})(typeof self !== 'undefined' ? self : this);
