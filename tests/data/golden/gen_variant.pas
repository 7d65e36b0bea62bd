{ Prints one line per variant value, tab-separated:
  <kind> <value>, as Int64, as Double (through FloatToStr), as Boolean,
  as String; "!" where the conversion raises. Kinds: E empty, N null,
  I integer, F double (bits in hex), B boolean, S string. }
{$mode objfpc}{$H+}
uses SysUtils, Variants;
procedure Row(const v: Variant; const tag: string);
var i: Int64; d: Double; b: Boolean; s: string;
begin
  write(tag);
  try i := v; write(#9, i); except write(#9'!'); end;
  try d := v; write(#9, FloatToStr(d)); except write(#9'!'); end;
  try b := v; if b then write(#9'True') else write(#9'False'); except write(#9'!'); end;
  try s := v; write(#9, s); except write(#9'!'); end;
  writeln;
end;
procedure RI(x: Int64); begin Row(x, 'I ' + IntToStr(x)); end;
procedure RF(x: Double); var q: QWord; begin Move(x, q, 8); Row(x, 'F ' + IntToHex(q, 16)); end;
procedure RS(const x: string); begin Row(x, 'S ' + x); end;
var v: Variant;
begin
  v := Unassigned; Row(v, 'E');
  v := Null; Row(v, 'N');
  Row(True, 'B 1'); Row(False, 'B 0');
  RI(0); RI(1); RI(-1); RI(5); RI(2147483647); RI(2147483648); RI(-9223372036854775807 - 1); RI(9223372036854775807);
  RF(0); RF(0.1); RF(0.5); RF(1.5); RF(2.5); RF(3.5); RF(-0.5); RF(-1.5); RF(-2.5); RF(2.4999999999999996); RF(1/3);
  RF(123456.789); RF(-7.75); RF(2147483648.5); RF(1e15); RF(1e-5); RF(9e18);
  RS('0'); RS('12'); RS('-7'); RS('+5'); RS('  12'); RS('12  '); RS(' 12 '); RS('007'); RS('1.5'); RS('2.5'); RS('-0.25');
  RS('1e3'); RS('1E-2'); RS('1.'); RS('.5'); RS(' 1.5'); RS('$1F'); RS('$ff'); RS('0x1F'); RS('-$10');
  RS('abc'); RS(''); RS('1e'); RS('-'); RS('1F'); RS('12abc'); RS('true'); RS('True'); RS('FALSE'); RS(' true'); RS('yes');
  RS('9223372036854775807'); RS('9223372036854775808'); RS('-0'); RS('1 000'); RS('0.0');
end.
