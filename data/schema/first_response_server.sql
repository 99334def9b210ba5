-- Tables of the first-response server that the upload reads and writes.
-- Load into an empty database as its owner:
--   psql -h HOST -U OWNER -d DATABASE -f first_response_server.sql
-- Register a unit with
--   INSERT INTO pristroje (nazev, seriove_cislo) VALUES ('Velox', '<short serial>');
-- and deploy it in an active event through udalost and nasazene_prostredky.

CREATE TABLE pristroje (
    pristroj_id    serial PRIMARY KEY,
    nazev          text NOT NULL,
    seriove_cislo  text NOT NULL,
    UNIQUE (nazev, seriove_cislo)
);

CREATE TABLE udalost (
    udalost_id  serial PRIMARY KEY,
    zahajeni    timestamp with time zone,
    ukonceni    timestamp with time zone,
    aktivni     boolean NOT NULL DEFAULT false
);

CREATE TABLE nasazene_prostredky (
    nasazene_prostredky_id  serial PRIMARY KEY,
    udalost_id              integer NOT NULL REFERENCES udalost,
    pristroj_id             integer NOT NULL REFERENCES pristroje,
    pocet_relaci            integer NOT NULL DEFAULT 0,
    posledni_relace         timestamp with time zone
);

CREATE TABLE gps (
    gps_id     serial PRIMARY KEY,
    latitude   double precision,
    longitude  double precision,
    altitude   double precision
);

CREATE TABLE data_davka (
    data_davka_id  serial PRIMARY KEY,
    gps_id         integer NOT NULL REFERENCES gps,
    dose_rate      double precision
);

CREATE TABLE data_spectrum (
    data_spectrum_id  serial PRIMARY KEY,
    gps_id            integer NOT NULL REFERENCES gps,
    live_time         bigint,
    clock_time        bigint,
    spec_ref          integer,
    spec              integer[]
);

CREATE TABLE relace (
    relace_id         serial PRIMARY KEY,
    pristroj_id       integer NOT NULL REFERENCES pristroje,
    cas               timestamp with time zone NOT NULL,
    data_davka_id     integer NOT NULL REFERENCES data_davka,
    data_spectrum_id  integer NOT NULL REFERENCES data_spectrum
);

CREATE INDEX nasazene_prostredky_pristroj ON nasazene_prostredky (pristroj_id);
CREATE INDEX relace_pristroj ON relace (pristroj_id);
-- The upload looks for a record's relation by unit and time before it sends it.
CREATE INDEX relace_pristroj_cas ON relace (pristroj_id, cas);
