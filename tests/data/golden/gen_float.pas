{ Prints "<bits of the double in hex> <FloatToStr text>" for a set of values,
  one per line, and the same for Single values widened to Double. }
{$mode objfpc}{$H+}{$Q-}{$R-}
uses SysUtils, Math;
var
  n: Integer;
  seed, q: QWord;
  d: Double;
procedure P(d: Double);
var q: QWord;
begin
  Move(d, q, 8);
  writeln(IntToHex(q, 16), ' ', FloatToStr(d));
end;
begin
  P(0); P(-0.0); P(1); P(-1); P(0.1); P(0.5); P(1.5); P(2.5); P(1/3); P(2/3); P(-2/3);
  P(10); P(100); P(123.456); P(-123.456); P(1e14); P(1e15); P(1e16); P(999999999999999);
  P(9999999999999999); P(999999999999999.4); P(123456789012345678); P(1.5e15); P(1.5e300);
  P(1e-4); P(1e-5); P(1.5e-5); P(0.0001234); P(0.00001234); P(1.2345678901234567e-10); P(5e-324);
  P(1.7976931348623157e308); P(2.2250738585072014e-308); P(100000000000000.5); P(100000000000001.5);
  P(0.1 + 0.2); P(1.05); P(2.675); P(1e21); P(1e22); P(123456789012.345678); P(3.14159265358979);
  P(Infinity); P(NegInfinity); P(NaN); P(12.5); P(-0.000015); P(1e100); P(1e-100); P(0.30000000000000004);
  P(99999999999999.99); P(0.000999999999999999999); P(4.35); P(1234567.125); P(65535); P(4294967295.0);
  P(Single(0.1)); P(Single(1.1)); P(Single(36.6)); P(Single(-273.15)); P(Single(3.4e38));
  P(1e15 - 1); P(1e15 + 2); P(123456789012345.6); P(0.5e-4); P(9.9999999999999999e-5);
  for n := -20 to 20 do P(Power(10, n) * 1.25);
  for n := 1 to 30 do P(n / 7);
  { Pseudo-random bit patterns with exponents around the useful range. }
  seed := 12345;
  for n := 1 to 400 do
  begin
    seed := seed * 6364136223846793005 + 1442695040888963407;
    q := (seed shr 12) or (QWord(1023 - 70 + (seed shr 1) mod 140) shl 52);
    if n mod 3 = 0 then q := q or (QWord(1) shl 63);
    Move(q, d, 8);
    P(d);
  end;
end.
