{ Prints FormatDateTime cases with the default settings, tab-separated:
  pattern, the time value's bits in hex, result in brackets. Then DateToStr,
  TimeToStr and DateTimeToStr of each time value (pattern column "DateToStr"
  etc.). }
{$mode objfpc}{$H+}
uses SysUtils;
const
  Pats: array[0..55] of string = ('d', 'dd', 'ddd', 'dddd', 'ddddd', 'dddddd', 'm', 'mm', 'mmm', 'mmmm', 'y', 'yy', 'yyy', 'yyyy',
    'h', 'hh', 'n', 'nn', 's', 'ss', 'z', 'zz', 'zzz', 't', 'tt', 'c', 'am/pm', 'a/p', 'ampm', 'AM/PM', 'A/P', 'h:mm', 'hh:mm:ss',
    'hh:nn:ss.zzz', 'dd.mm.yyyy', 'dd/mm/yyyy', 'yyyy-mm-dd hh:nn:ss', 'dd-mm-yy hh:nn:ss.zzz', 'h am/pm', 'hh:nn AMPM', '"Date:" dd',
    '''q''yyyy', 'mm/dd hh:mm', 'dd mmm yyyy', 'x', 'hhnnss', 'yyyymmdd', 'm/d/yy', 'hh:m', 'h:n:s', 'dddd, d mmmm yyyy', 'hh:mm:ss am/pm',
    'yy/mm', 'Hh:Nn', 'mmmmm', '');
var
  Times: array[0..6] of TDateTime;
  i, j: Integer;
  q: QWord;
  r: string;
begin
  Times[0] := EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 45);
  Times[1] := EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 999);
  Times[2] := EncodeDate(2000, 1, 1);
  Times[3] := EncodeDate(2026, 12, 14) + EncodeTime(12, 30, 0, 500);
  Times[4] := EncodeTime(13, 5, 0, 0);
  Times[5] := EncodeDate(2024, 2, 29) + EncodeTime(0, 0, 1, 0);
  Times[6] := EncodeDate(2010, 10, 10) + EncodeTime(10, 10, 10, 100);
  for i := 0 to High(Pats) do
    for j := 0 to High(Times) do
    begin
      Move(Times[j], q, 8);
      try r := '[' + FormatDateTime(Pats[i], Times[j]) + ']'; except on e: Exception do r := '!' + e.Message; end;
      writeln(Pats[i], #9, IntToHex(q, 16), #9, r);
    end;
  for j := 0 to High(Times) do
  begin
    Move(Times[j], q, 8);
    writeln('DateToStr', #9, IntToHex(q, 16), #9'[', DateToStr(Times[j]), ']');
    writeln('TimeToStr', #9, IntToHex(q, 16), #9'[', TimeToStr(Times[j]), ']');
    writeln('DateTimeToStr', #9, IntToHex(q, 16), #9'[', DateTimeToStr(Times[j]), ']');
  end;
end.
