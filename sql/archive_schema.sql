-- The archive database of kelvad: the tables it writes, the server
-- functions it calls and the schema version it reads (DBVER 4.8: archive
-- records are registered, devices follow the hardware and virtual device
-- model, gaps are filled with one call). Load it once into the database and
-- schema the [ARCHIVES] connection of kelva.conf reaches, for example
--   createdb kelva
--   psql -v ON_ERROR_STOP=1 -d kelva -f sql/archive_schema.sql
-- The objects are created in the first schema of the search path; the
-- functions keep that schema as their own. A running daemon picks the
-- database up at its next archive read, without a restart.

CREATE TABLE dbprops (
  propid  varchar(16) PRIMARY KEY,
  val     varchar(255)
);

-- One row per value of an interval record; an empty record has paramid 0
-- and no val.
CREATE TABLE data (
  dataid     bigserial PRIMARY KEY,
  devid      varchar(255) NOT NULL,
  rectypeid  integer NOT NULL,
  dt         timestamp NOT NULL,
  paramid    integer NOT NULL,
  val        double precision,
  CONSTRAINT data_record UNIQUE (devid, rectypeid, dt, paramid)
);

CREATE TABLE datalog (
  datalogid  bigserial PRIMARY KEY,
  devid      varchar(255) NOT NULL,
  dt         timestamp,
  code       integer,
  addinfo    integer,
  number     integer
);

-- Registered archive records, archive sources, hardware and virtual devices
-- and attributes.
CREATE TABLE archrecs (
  devid      varchar(255) NOT NULL,
  rectypeid  integer NOT NULL,
  dt         timestamp NOT NULL,
  PRIMARY KEY (devid, rectypeid, dt)
);

CREATE TABLE devices (
  devid        varchar(255) PRIMARY KEY,
  devclassid   integer,
  typename     varchar(255),
  sernum       varchar(255),
  version      varchar(255),
  description  varchar(255)
);

CREATE TABLE hdevices (
  hdevid      varchar(255) PRIMARY KEY,
  devclassid  integer,
  devcatid    varchar(255),
  typename    varchar(255),
  sernum      varchar(255),
  version     varchar(255)
);

CREATE TABLE vdevices (
  vdevid  varchar(255) PRIMARY KEY,
  hdevid  varchar(255) NOT NULL
);

CREATE TABLE attrs (
  devid  varchar(255) NOT NULL,
  name   varchar(4) NOT NULL,
  val    varchar(255),
  PRIMARY KEY (devid, name)
);

-- The time of the newest record of a type; null when none is stored.
CREATE FUNCTION get_time_of_last_record(p_rectypeid integer, p_devid varchar) RETURNS timestamp
  LANGUAGE sql STABLE SET search_path FROM CURRENT AS $$
  SELECT max(dt) FROM data WHERE devid = p_devid AND rectypeid = p_rectypeid
$$;

CREATE FUNCTION reg_archrec(p_devid varchar, p_rectypeid integer, p_dt timestamp) RETURNS void
  LANGUAGE sql SET search_path FROM CURRENT AS $$
  INSERT INTO archrecs (devid, rectypeid, dt)
    SELECT p_devid, p_rectypeid, p_dt
    WHERE NOT EXISTS (SELECT 1 FROM archrecs WHERE devid = p_devid AND rectypeid = p_rectypeid AND dt = p_dt)
$$;

CREATE FUNCTION set_attrval(p_devid varchar, p_name varchar, p_val varchar) RETURNS void
  LANGUAGE sql SET search_path FROM CURRENT AS $$
  DELETE FROM attrs WHERE devid = p_devid AND name = p_name;
  INSERT INTO attrs (devid, name, val) VALUES (p_devid, p_name, p_val);
$$;

-- The period of a record type id.
CREATE FUNCTION archive_step(p_rectypeid integer) RETURNS interval
  LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE p_rectypeid
    WHEN 0 THEN interval '1 minute' WHEN 5 THEN interval '5 minutes' WHEN 6 THEN interval '30 minutes'
    WHEN 1 THEN interval '1 hour' WHEN 2 THEN interval '1 day' WHEN 3 THEN interval '1 month'
    WHEN 4 THEN interval '1 year' END
$$;

-- Empty records after the newest stored record of a type up to p_to
-- (p_to alone when nothing is stored).
CREATE FUNCTION reg_empty_archrecs(p_devid varchar, p_rectypeid integer, p_to timestamp) RETURNS void
  LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
DECLARE
  newest timestamp;
BEGIN
  SELECT max(dt) INTO newest FROM data WHERE devid = p_devid AND rectypeid = p_rectypeid;
  INSERT INTO data (devid, rectypeid, dt, paramid)
    SELECT p_devid, p_rectypeid, t, 0
    FROM generate_series(coalesce(newest + archive_step(p_rectypeid), p_to), p_to, archive_step(p_rectypeid)) AS t
    WHERE NOT EXISTS (SELECT 1 FROM data d WHERE d.devid = p_devid AND d.rectypeid = p_rectypeid AND d.dt = t);
  INSERT INTO archrecs (devid, rectypeid, dt)
    SELECT p_devid, p_rectypeid, t
    FROM generate_series(coalesce(newest + archive_step(p_rectypeid), p_to), p_to, archive_step(p_rectypeid)) AS t
    WHERE NOT EXISTS (SELECT 1 FROM archrecs a WHERE a.devid = p_devid AND a.rectypeid = p_rectypeid AND a.dt = t);
END
$$;

CREATE FUNCTION add_device(p_devid varchar, p_devclassid integer, p_typename varchar, p_sernum varchar,
                           p_version varchar, p_description varchar DEFAULT NULL) RETURNS void
  LANGUAGE sql SET search_path FROM CURRENT AS $$
  DELETE FROM devices WHERE devid = p_devid;
  INSERT INTO devices VALUES (p_devid, p_devclassid, p_typename, p_sernum, p_version, p_description);
$$;

CREATE FUNCTION reg_device(p_hdevid varchar, p_devclassid integer, p_devcatid varchar, p_typename varchar,
                           p_sernum varchar, p_version varchar) RETURNS void
  LANGUAGE sql SET search_path FROM CURRENT AS $$
  DELETE FROM hdevices WHERE hdevid = p_hdevid;
  INSERT INTO hdevices VALUES (p_hdevid, p_devclassid, p_devcatid, p_typename, p_sernum, p_version);
$$;

CREATE FUNCTION reg_vdevice(p_vdevid varchar, p_hdevid varchar) RETURNS void
  LANGUAGE sql SET search_path FROM CURRENT AS $$
  DELETE FROM vdevices WHERE vdevid = p_vdevid;
  INSERT INTO vdevices VALUES (p_vdevid, p_hdevid);
$$;

-- The schema version the daemon reads at its first archive read.
INSERT INTO dbprops (propid, val) VALUES ('DBVER', '4.8');
