-- Test schema of the database tests (loaded by scripts/testdb).

-- One column of each type the back ends read, plus some they refuse.
CREATE TABLE kinds (
  id      integer PRIMARY KEY,
  b       boolean,
  c       "char",
  t       text,
  vc      varchar(40),
  bp      char(5),
  nm      name,
  x       xml,
  i2      smallint,
  i4      integer,
  i8      bigint,
  o       oid,
  f4      real,
  f8      double precision,
  num     numeric(12,3),
  d       date,
  tm      time,
  ts      timestamp,
  tstz    timestamptz
);

INSERT INTO kinds VALUES
  (1, true, 'k', 'text value', 'varchar value', 'ab', 'a_name', '<a>1</a>', -12345, 2147483647, 2147483647, 4000000,
   1.5, -2.25e-10, 12345.678, '2009-03-01', '13:05:07.123456', '2009-03-01 13:05:07.5', '2009-03-01 13:05:07+00'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (3, false, 'z', repeat('x', 300), '', 'abcde', 'n', '<b/>', 32767, -2147483648, 2147483648, 0,
   -0.5, 'NaN', 'NaN', '1899-12-30', '00:00:00', '1970-01-01 00:00:00', NULL);

-- Rows written by the statement table.
CREATE TABLE notes (
  id   integer PRIMARY KEY,
  txt  varchar(255),
  n    integer,
  x    double precision,
  dt   timestamp
);
