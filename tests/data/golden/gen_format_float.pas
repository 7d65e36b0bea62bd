{ Prints FormatFloat cases, tab-separated: pattern, double bits in hex,
  result in brackets. }
{$mode objfpc}{$H+}
uses SysUtils;
const
  Pats: array[0..21] of string = ('0.00', '#,##0.0', '0', '#.##', '0.###', '000', '#,##0', '#,##0.00', '##0.##', '00.0',
    '0.0E+00', '#.###E-0', '0.00E+000', '0.00;(0.00)', '0.00;(0.00);zero', '"Val: "0.0', '''abc''#', '0.0 "V"', '#0.0#', '0.000000', '00-00', '0,000.0');
  Vals: array[0..15] of Double = (0, 1, -1, 0.5, 1.5, 2.5, 2.675, 1.005, 1234567.25, -1234567.891, 0.004, 0.0456, 12345, 0.00012345, -0.001, 123.456);
var i, j: Integer; q: QWord; d: Double; r: string;
begin
  for i := 0 to High(Pats) do
    for j := 0 to High(Vals) do
    begin
      d := Vals[j]; Move(d, q, 8);
      try r := '[' + FormatFloat(Pats[i], d) + ']'; except on e: Exception do r := '!' + e.Message; end;
      writeln(Pats[i], #9, IntToHex(q, 16), #9, r);
    end;
end.
