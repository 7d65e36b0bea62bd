-- The archive database schema of the tests: the one the project ships,
-- created in the schema named by the search path (included by schema.sql
-- once per schema version, which gives each its own version row).
\ir ../../sql/archive_schema.sql
DELETE FROM dbprops WHERE propid = 'DBVER';
