{ Prints Format cases, tab-separated: the pattern, the arguments (I integer,
  F double bits in hex, S string; separated by "|"), the result in brackets
  or "!" and the exception message. }
{$mode objfpc}{$H+}
uses SysUtils;
function Hex(d: Double): string; var q: QWord; begin Move(d, q, 8); Result := 'F' + IntToHex(q, 16); end;
procedure F(const fmt: string; const a: array of const; const desc: string);
var r: string;
begin
  try r := '[' + Format(fmt, a) + ']'; except on e: Exception do r := '!' + e.Message; end;
  writeln(fmt, #9, desc, #9, r);
end;
procedure F1(const fmt: string; d: Double); begin F(fmt, [d], Hex(d)); end;
procedure I1(const fmt: string; i: Int64); begin if (i >= -2147483648) and (i <= 2147483647) then F(fmt, [Integer(i)], 'I' + IntToStr(i)) else F(fmt, [i], 'I' + IntToStr(i)); end;
procedure S1(const fmt, s: string); begin F(fmt, [s], 'S' + s); end;
const
  Vals: array[0..13] of Double = (0, 1.5, -1.5, 2.675, 0.125, 1234567.891, -0.001, 1e-10, 1e20, 0.00001234, 12345.678, 999.999, 0.5, -1234567.5);
  FFmts: array[0..22] of string = ('%f', '%.0f', '%.1f', '%.3f', '%10.2f|', '%-10.2f|', '%e', '%.1e', '%.2e', '%.5e', '%12.3e|', '%g', '%.3g', '%.10g', '%n', '%.0n', '%.3n', '%15n|', '%.15f', '%.4g', '%.0e', '%.17e', '%.20e');
var i, j: Integer;
begin
  for i := 0 to High(FFmts) do for j := 0 to High(Vals) do F1(FFmts[i], Vals[j]);
  I1('%d', 0); I1('%d', -5); I1('%d', 2147483647); I1('%d', -9223372036854775807 - 1); I1('%5d|', 42); I1('%-5d|', 42); I1('%.3d', -5); I1('%5.3d', 7);
  I1('%u', -1); I1('%u', 7); I1('%x', 255); I1('%x', -1); I1('%.4x', 255); I1('%-8.3x|', 10); I1('%x', 1099511627776); I1('%D', 5); I1('%X', 171);
  I1('%2d', 12345); I1('%03d', 5); I1('%s', 5); I1('%f', 5); I1('%e', 5); I1('%g', 5); I1('%n', 5);
  S1('%s', 'abc'); S1('%s', ''); S1('%.3s', 'abcdef'); S1('%5s|', 'ab'); S1('%-5s|', 'ab'); S1('%5s|', 'abcdefg'); S1('%10.4s|', 'abcdefg'); S1('%S', 'x');
  S1('%d', '5'); S1('%x', 'a'); S1('%f', '1.5'); S1('<%s>', 'a b');
  F('%1:s %0:s', ['a', 'b'], 'Sa|Sb'); F('%s %s', ['a'], 'Sa'); F('%d%%', [5], 'I5'); F('%0:s %s', ['a', 'b'], 'Sa|Sb'); F('%1:s %s', ['a', 'b', 'c'], 'Sa|Sb|Sc');
  F('%2:s', ['a'], 'Sa'); F('%*d|', [5, 42], 'I5|I42'); F('%-*d|', [5, 42], 'I5|I42'); F('%.*f', [3, 2.5], 'I3|' + Hex(2.5)); F('%*.*f|', [8, 2, 3.14159], 'I8|I2|' + Hex(3.14159));
  F('%d', [], ''); F('abc', [1], 'I1'); F('%5%|', [], ''); F('100%%', [], ''); F('%s=%d (%.1f)', ['x', 3, 0.25], 'Sx|I3|' + Hex(0.25)); F('%*s|', ['a', 'b'], 'Sa|Sb');
end.
