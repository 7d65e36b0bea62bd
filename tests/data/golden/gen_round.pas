{ Prints "<double bits in hex> Round Trunc Int Frac" (Int and Frac through
  FloatToStr), one value per line. }
{$mode objfpc}{$H+}{$Q-}{$R-}
uses SysUtils;
procedure P(d: Double);
var q: QWord;
begin
  Move(d, q, 8);
  writeln(IntToHex(q, 16), ' ', Round(d), ' ', Trunc(d), ' ', FloatToStr(Int(d)), ' ', FloatToStr(Frac(d)));
end;
var n: Integer;
begin
  P(0); P(0.5); P(1.5); P(2.5); P(3.5); P(-0.5); P(-1.5); P(-2.5); P(-3.5); P(0.49999999999999994); P(2.5000000000000004);
  P(1.4999999999999998); P(12.75); P(-12.75); P(1e15 + 0.5); P(4503599627370495.5); P(4503599627370497); P(9007199254740993);
  P(-9.2233720368547748E18); P(123456789.5); P(-123456788.5); P(0.1); P(-0.9); P(99.5); P(100.5); P(2147483647.5); P(-2147483648.5);
  for n := -12 to 12 do P(n + 0.5);
  for n := 1 to 20 do P(n * 0.35);
end.
