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

-- Archive databases: one schema and one login role of the same name per
-- version (the role's search path is its schema):
--   arc30, arc40, arc48  DBVER 3.0, 4.0 (the unique key checked only at the
--                        commit) and 4.8;
--   arcnover             no DBVER row;  arcbad  DBVER "4x8";
--   arcdown              4.8, for the test that takes the server away;
--   arcnokey             4.8 without the unique key of data, so that a
--                        record stored twice shows as a second row;
--   arcnoread            4.8, a role that may not read pg_stat_activity.
CREATE FUNCTION make_archive_role(p_name text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('CREATE ROLE %I LOGIN', p_name);
  EXECUTE format('CREATE SCHEMA %I AUTHORIZATION %I', p_name, p_name);
  EXECUTE format('ALTER ROLE %I SET search_path = %I', p_name, p_name);
END
$$;

CREATE FUNCTION grant_archive_role(p_name text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('GRANT ALL ON ALL TABLES IN SCHEMA %I TO %I', p_name, p_name);
  EXECUTE format('GRANT ALL ON ALL SEQUENCES IN SCHEMA %I TO %I', p_name, p_name);
END
$$;

SELECT make_archive_role('arc30');
SET search_path = arc30;
\ir archive_schema.sql
INSERT INTO dbprops VALUES ('DBVER', '3.0');

SELECT public.make_archive_role('arc40');
SET search_path = arc40;
\ir archive_schema.sql
ALTER TABLE data DROP CONSTRAINT data_record;
ALTER TABLE data ADD CONSTRAINT data_record UNIQUE (devid, rectypeid, dt, paramid) DEFERRABLE INITIALLY DEFERRED;
INSERT INTO dbprops VALUES ('DBVER', '4.0');

SELECT public.make_archive_role('arc48');
SET search_path = arc48;
\ir archive_schema.sql
INSERT INTO dbprops VALUES ('DBVER', '4.8');

SELECT public.make_archive_role('arcnover');
SET search_path = arcnover;
\ir archive_schema.sql

SELECT public.make_archive_role('arcbad');
SET search_path = arcbad;
\ir archive_schema.sql
INSERT INTO dbprops VALUES ('DBVER', '4x8');

SELECT public.make_archive_role('arcdown');
SET search_path = arcdown;
\ir archive_schema.sql
INSERT INTO dbprops VALUES ('DBVER', '4.8');

SELECT public.make_archive_role('arcnokey');
SET search_path = arcnokey;
\ir archive_schema.sql
ALTER TABLE data DROP CONSTRAINT data_record;
INSERT INTO dbprops VALUES ('DBVER', '4.8');

SELECT public.make_archive_role('arcnoread');
SET search_path = arcnoread;
\ir archive_schema.sql
INSERT INTO dbprops VALUES ('DBVER', '4.8');

SET search_path = public;
SELECT grant_archive_role(r)
  FROM unnest(ARRAY['arc30', 'arc40', 'arc48', 'arcnover', 'arcbad', 'arcdown', 'arcnokey', 'arcnoread']) AS r;

-- arcnoread may not read the server's sessions, as every role after REVOKE
-- SELECT ON pg_stat_activity FROM PUBLIC: a view of that name that it may
-- not read comes first in its search path.
CREATE VIEW arcnoread.pg_stat_activity AS SELECT * FROM pg_catalog.pg_stat_activity;
ALTER ROLE arcnoread SET search_path = arcnoread, pg_catalog;

-- The access database. keys is read through a view so that a test can make
-- reading it fail (a row 'keys' in access_faults).
CREATE TABLE key_rows (
  code     varchar(255) PRIMARY KEY,
  superkey boolean NOT NULL,
  enabled  boolean NOT NULL
);
CREATE TABLE access_faults (name text PRIMARY KEY);
CREATE FUNCTION keys_readable() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM access_faults WHERE name = 'keys') THEN
    RAISE EXCEPTION 'keys are switched off';
  END IF;
  RETURN true;
END $$;
CREATE VIEW keys AS SELECT code, superkey, enabled FROM key_rows WHERE keys_readable();

-- Keys that are not loaded come first, then 1500 enabled superkeys.
INSERT INTO key_rows SELECT 'DD' || lpad(upper(to_hex(g)), 14, '0'), true, false FROM generate_series(1, 20) g;
INSERT INTO key_rows SELECT 'EE' || lpad(upper(to_hex(g)), 14, '0'), false, true FROM generate_series(1, 20) g;
INSERT INTO key_rows SELECT lpad(upper(to_hex(g)), 16, '0'), true, true FROM generate_series(1, 1500) g;

CREATE TABLE log (
  id        serial PRIMARY KEY,
  code      varchar(255),
  direction integer,
  gate_id   integer,
  result    integer
);

-- check_key answers what a test put into check_answers for the code (a null
-- answer too) and no row for an unknown code; every call is kept in
-- check_calls with the arguments as they arrived.
CREATE TABLE check_answers (code varchar(255) PRIMARY KEY, answer integer);
CREATE TABLE check_calls (
  id        serial PRIMARY KEY,
  code      text,
  gate      integer,
  direction integer,
  flag      integer
);
CREATE FUNCTION check_key(p_code text, p_gate integer, p_direction integer, p_flag integer)
  RETURNS SETOF integer LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO check_calls (code, gate, direction, flag) VALUES (p_code, p_gate, p_direction, p_flag);
  RETURN QUERY SELECT answer FROM check_answers WHERE code = p_code;
END $$;
