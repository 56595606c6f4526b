-- A schema of version 1, as ravenquill-entries wrote it before version 2 (pg_dump --inserts of two synced forms).
SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;
CREATE SCHEMA ravenquill;
SET default_tablespace = '';
SET default_table_access_method = heap;
CREATE TABLE ravenquill.entries (
    reference_number text NOT NULL,
    form_id text NOT NULL,
    date_submitted text,
    submitted_utc timestamp with time zone,
    ip_address text,
    source text NOT NULL,
    fields jsonb NOT NULL,
    stored_at timestamp with time zone NOT NULL,
    CONSTRAINT entries_source_check CHECK ((source = ANY (ARRAY['api'::text, 'webhook'::text])))
);
CREATE VIEW ravenquill.form_signup AS
 SELECT e.reference_number AS "Reference number",
    e.submitted_utc AS "Submitted",
    (e.fields ->> 'First name'::text) AS "First name",
    (e.fields ->> 'Last name'::text) AS "Last name",
    (e.fields ->> 'Email'::text) AS "Email",
        CASE
            WHEN ((e.fields ->> 'Date of birth'::text) ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'::text) THEN ((e.fields ->> 'Date of birth'::text))::date
            ELSE NULL::date
        END AS "Date of birth",
    (e.fields ->> 'Team'::text) AS "Team",
        CASE
            WHEN (jsonb_typeof((e.fields -> 'Newsletter'::text)) = 'boolean'::text) THEN ((e.fields ->> 'Newsletter'::text))::boolean
            ELSE NULL::boolean
        END AS "Newsletter",
    (e.fields ->> 'Ville de résidence'::text) AS "Ville de résidence",
    (e.fields ->> 'Email (108)'::text) AS "Email (108)",
        CASE
            WHEN (jsonb_typeof((e.fields -> 'Member number'::text)) = 'number'::text) THEN ((e.fields ->> 'Member number'::text))::numeric
            ELSE NULL::numeric
        END AS "Member number",
    (e.fields ->> 'Photo'::text) AS "Photo",
    (e.fields ->> 'Signature'::text) AS "Signature",
    (e.fields ->> '  Comments  '::text) AS "  Comments  "
   FROM ravenquill.entries e
  WHERE (e.form_id = 'signup'::text);
CREATE VIEW ravenquill.form_survey AS
 SELECT e.reference_number AS "Reference number",
    e.submitted_utc AS "Submitted",
    (e.fields ->> 'Say "hi"'::text) AS "Say ""hi""",
        CASE
            WHEN (jsonb_typeof((e.fields -> 'Amount'::text)) = 'number'::text) THEN ((e.fields ->> 'Amount'::text))::numeric
            ELSE NULL::numeric
        END AS "Amount",
        CASE
            WHEN (jsonb_typeof((e.fields -> 'Count'::text)) = 'number'::text) THEN ((e.fields ->> 'Count'::text))::bigint
            ELSE NULL::bigint
        END AS "Count",
        CASE
            WHEN (jsonb_typeof((e.fields -> 'Agreed'::text)) = 'boolean'::text) THEN ((e.fields ->> 'Agreed'::text))::boolean
            ELSE NULL::boolean
        END AS "Agreed",
        CASE
            WHEN ((e.fields ->> 'Day'::text) ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'::text) THEN ((e.fields ->> 'Day'::text))::date
            ELSE NULL::date
        END AS "Day",
    (e.fields ->> 'back\slash'::text) AS "back\slash"
   FROM ravenquill.entries e
  WHERE (e.form_id = 'survey'::text);
CREATE TABLE ravenquill.forms (
    form_id text NOT NULL,
    fields jsonb NOT NULL,
    newest_utc timestamp with time zone,
    unfinished_from date,
    updated_at timestamp with time zone NOT NULL
);
CREATE TABLE ravenquill.schema_info (
    version integer NOT NULL
);
INSERT INTO ravenquill.entries VALUES ('RQ-1001', 'signup', '2024-03-05T14:30:00+00:00', '2024-03-05 14:30:00+00', '203.0.113.7', 'api', '{"Team": "Green", "Email": "ann@example.org", "Photo": "ann.jpg", "Last name": "O''Neil", "Signature": "Ann O''Neil", "First name": "Ann", "Newsletter": true, "Email (108)": "", "  Comments  ": "", "Date of birth": "1990-07-14", "Member number": 1024.50, "Ville de résidence": "Zürich"}', '2026-12-18 13:58:59.419776+00');
INSERT INTO ravenquill.entries VALUES ('RQ-1002', 'signup', '2024-03-06T09:05:00+00:00', '2024-03-06 09:05:00+00', NULL, 'api', '{"Team": "Blue", "Email": "zoe@example.org", "Photo": null, "Last name": "Durand", "Signature": null, "First name": "Zoé", "Newsletter": false, "Email (108)": "", "  Comments  ": "", "Date of birth": "", "Member number": null, "Ville de résidence": "Lyon"}', '2026-12-18 13:58:59.419776+00');
INSERT INTO ravenquill.entries VALUES ('RQ-1003', 'signup', '2024-12-31T23:30:00+00:00', '2024-12-31 23:30:00+00', '198.51.100.23', 'api', '{"Team": "", "Email": "bo@example.org", "Photo": null, "Last name": "Lind", "Signature": null, "First name": "Bo", "Newsletter": true, "Email (108)": "bo.lind@example.org", "  Comments  ": "", "Date of birth": "", "Member number": null, "Ville de résidence": "Malmö"}', '2026-12-18 13:58:59.419776+00');
INSERT INTO ravenquill.entries VALUES ('RQ-2001', 'survey', '2024-03-05T10:00:00+00:00', '2024-03-05 10:00:00+00', NULL, 'api', '{"Day": "2024-02-29", "Count": 7, "Agreed": true, "Amount": 12.50, "Say \"hi\"": "hello", "back\\slash": "b"}', '2026-12-18 13:58:59.607875+00');
INSERT INTO ravenquill.entries VALUES ('RQ-2002', 'survey', '2024-03-06T11:00:00+00:00', '2024-03-06 11:00:00+00', NULL, 'api', '{"Day": "", "Count": 9000000000000000000, "Agreed": false, "Amount": 12345678901234567890.123, "Say \"hi\"": "bye", "back\\slash": ""}', '2026-12-18 13:58:59.607875+00');
INSERT INTO ravenquill.forms VALUES ('signup', '[{"id": "101", "name": "First name", "type": "text", "column": "First name", "position": 0}, {"id": "102", "name": "Last name", "type": "text", "column": "Last name", "position": 1}, {"id": "103", "name": "Email", "type": "email", "column": "Email", "position": 2}, {"id": "104", "name": "Date of birth", "type": "date", "column": "Date of birth", "position": 3}, {"id": "105", "name": "Team", "type": "option", "column": "Team", "position": 4}, {"id": "106", "name": "Newsletter", "type": "boolean", "column": "Newsletter", "position": 5}, {"id": "107", "name": "Ville de résidence", "type": "text", "column": "Ville de résidence", "position": 6}, {"id": "108", "name": "Email", "type": "email", "column": "Email (108)", "position": 7}, {"id": "member_no", "name": "Member number", "type": "number", "column": "Member number", "position": 8}, {"id": "110", "name": "Photo", "type": "upload", "column": "Photo", "position": 9}, {"id": "111", "name": "Signature", "type": "signature", "column": "Signature", "position": 10}, {"id": "112", "name": "  Comments  ", "type": "textarea", "column": "  Comments  ", "position": 11}]', '2024-12-31 23:30:00+00', NULL, '2026-12-18 13:58:59.419776+00');
INSERT INTO ravenquill.forms VALUES ('survey', '[{"id": "1", "name": "Say \"hi\"", "type": "text", "column": "Say \"hi\"", "position": 0}, {"id": "2", "name": "Amount", "type": "number", "column": "Amount", "position": 1}, {"id": "3", "name": "Count", "type": "posint", "column": "Count", "position": 2}, {"id": "4", "name": "Agreed", "type": "boolean", "column": "Agreed", "position": 3}, {"id": "5", "name": "Day", "type": "date", "column": "Day", "position": 4}, {"id": "6", "name": "back\\slash", "type": "text", "column": "back\\slash", "position": 5}]', '2024-03-06 11:00:00+00', NULL, '2026-12-18 13:58:59.607875+00');
INSERT INTO ravenquill.schema_info VALUES (1);
ALTER TABLE ONLY ravenquill.entries
    ADD CONSTRAINT entries_pkey PRIMARY KEY (reference_number);
ALTER TABLE ONLY ravenquill.forms
    ADD CONSTRAINT forms_pkey PRIMARY KEY (form_id);
CREATE INDEX entries_by_form_and_time ON ravenquill.entries USING btree (form_id, submitted_utc);
