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

  // The range's dates are written as the grid writes them, dd/mm/yyyy, whatever the browser's
  // locale: a yyyy-mm-dd date (the server's default, a date picker's value) turned into that form,
  // any other text left as it is.
  function dateText(value) {
    const text = value === null || value === undefined ? '' : String(value);
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    return m ? `${m[3]}/${m[2]}/${m[1]}` : text;
  }

  // A typed date (dd/mm/yyyy, day and month of one or two digits) as yyyy-mm-dd, for a date
  // picker to open on; '' when it is no such text. Whether the day exists is the server's check.
  function isoDate(text) {
    const m = /^\s*(\d{1,2})\/(\d{1,2})\/(\d{4})\s*$/.exec(text === null || text === undefined ? '' : String(text));
    if (!m) return /^\d{4}-\d{2}-\d{2}$/.test(String(text)) ? String(text) : '';
    return `${m[3]}-${m[2].padStart(2, '0')}-${m[1].padStart(2, '0')}`;
  }

  const api = { formatG, cellText, dateText, isoDate };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.skyrailFormat = api;
})(typeof self !== 'undefined' ? self : this);
