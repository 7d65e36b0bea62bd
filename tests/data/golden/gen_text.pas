{ Prints text conversion cases, tab-separated: the text, Val to Double
  (code and FloatToStr of the value when code is 0), Val to Int64 (code and
  value), StrToInt (value or "!" and the message), StrToFloat (value or "!"
  and the message). A tab in the text is printed as \t. }
{$mode objfpc}{$H+}
uses SysUtils;
procedure P(const s: string);
var d: Double; c: Integer; i: Int64; r: string;
begin
  write(StringReplace(s, #9, '\t', [rfReplaceAll]), #9);
  Val(s, d, c); if c = 0 then write(c, ' ', FloatToStr(d), #9) else write(c, #9);
  Val(s, i, c); if c = 0 then write(c, ' ', i, #9) else write(c, #9);
  try r := IntToStr(StrToInt(s)); except on e: Exception do r := '!' + StringReplace(e.Message, #9, '\t', [rfReplaceAll]); end; write(r, #9);
  try d := StrToFloat(s); r := FloatToStr(d); except on e: Exception do r := '!' + StringReplace(e.Message, #9, '\t', [rfReplaceAll]); end; writeln(r);
end;
begin
  P('12'); P(' 12'); P('12 '); P(''); P('1.5'); P('1,5'); P('1,000.5'); P('-1.5e3'); P('+.5'); P('1.'); P('1e'); P('1E-2'); P('1e+5'); P('-');
  P('nan'); P('NaN'); P('inf'); P('-Inf'); P('infinity'); P('$1F'); P('$'); P('0x10'); P('-$10'); P('2147483647'); P('-2147483648'); P('$FFFFFFFF');
  P('$80000000'); P('9223372036854775807'); P('9223372036854775808'); P('-9223372036854775808'); P('12abc'); P('1.2.3'); P(#9'5'); P('  '); P('+');
  P('&777'); P('%11'); P('007'); P('1d5'); P('0.000001'); P('123456789012345678901234567890'); P('1.7976931348623157e308'); P('4.9e-324'); P('  -0.5  ');
  P('3,14'); P('12'#9); P('x1F'); P('0x'); P('- 5'); P('1 000');
end.
