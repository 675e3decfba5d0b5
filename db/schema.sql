-- The installed queue database: desks, pending calls, event record, web command row
-- and the per-desk visit statistics. Run on a freshly created database (UTF8).

CREATE SEQUENCE "positions_aa";
CREATE SEQUENCE "queue_aa";
CREATE SEQUENCE "stats_aa";

CREATE TABLE "positions" (
  "aa"       INTEGER NOT NULL,
  "title"    VARCHAR(50),
  "active"   SMALLINT,
  "controls" VARCHAR(255),
  "camera"   SMALLINT,
  "delay"    INTEGER,
  "video1"   VARCHAR(255),
  "video2"   VARCHAR(255),
  "video3"   VARCHAR(255),
  "video4"   VARCHAR(255),
  "video5"   VARCHAR(255),
  CONSTRAINT "positions_pk" PRIMARY KEY ("aa"),
  CONSTRAINT "positions_delay" CHECK ("delay" BETWEEN 1 AND 60)
);

CREATE TABLE "queue" (
  "aa"       INTEGER NOT NULL,
  "position" INTEGER,
  "index_"   INTEGER,
  "manual"   INTEGER,
  "order_id" INTEGER,
  CONSTRAINT "queue_pk" PRIMARY KEY ("aa")
);

CREATE TABLE "stats" (
  "aa"       INTEGER NOT NULL,
  "created"  TIMESTAMP,
  "position" INTEGER,
  "action"   INTEGER,
  CONSTRAINT "stats_pk" PRIMARY KEY ("aa")
);

-- A desk's events in time order, the events of one kind in time order, and the day of an event
-- (the statistics view selects its arrivals by that day, or by kind and time within a range).
CREATE INDEX "stats_position_created" ON "stats" ("position", "created");
CREATE INDEX "stats_action_created" ON "stats" ("action", "created");
CREATE INDEX "stats_day" ON "stats" COMPUTED BY (CAST(CAST("created" AS DATE) AS TIMESTAMP));

CREATE TABLE "actions" (
  "aa"    INTEGER NOT NULL,
  "title" VARCHAR(50),
  CONSTRAINT "actions_pk" PRIMARY KEY ("aa")
);

SET TERM ^ ;

CREATE TRIGGER "positions_bi" FOR "positions" ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW."aa" IS NULL) THEN NEW."aa" = NEXT VALUE FOR "positions_aa";
END^

CREATE TRIGGER "queue_bi" FOR "queue" ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW."aa" IS NULL) THEN NEW."aa" = NEXT VALUE FOR "queue_aa";
END^

CREATE TRIGGER "stats_bi" FOR "stats" ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW."aa" IS NULL) THEN NEW."aa" = NEXT VALUE FOR "stats_aa";
END^

SET TERM ; ^

INSERT INTO "actions" ("aa", "title") VALUES (100, 'manual stopped*');

-- Visits per desk and day of arrival. A visit is an arrival ("action" 0) at a desk ended by that
-- desk's next departure ("action" 1). It counts only when no other arrival of the desk and no event
-- of the program as a whole ("position" NULL: program start or end, service start or stop) comes
-- between, since the desks start anew at each of those; an arrival without such a departure is not
-- a completed visit. position is the desk's title (NULL for a desk deleted since), total_cust the
-- number of visits, total_min their summed length in minutes (seconds kept until the sum, then
-- rounded) and average_visit their mean length in minutes. Rows come by day, then title.
--
-- The range of arrivals: the connection's context variables 'statsmanual_from' and 'statsmanual_to'
-- (namespace USER_SESSION, timestamps as text, both bounds included; one left unset is open). Set,
-- they select the visits that arrived in the range, and visit_date is the later of the day's 00:00
-- and the range's start, so a row lies within the range it sums. Unset, every visit counts and
-- visit_date is the day at 00:00. The statement runs CREATE OR ALTER, so makedb --replace-view can
-- bring it to a database made earlier.
CREATE OR ALTER VIEW "statsmanual" ("visit_date", "position", "total_min", "average_visit", "total_cust") AS
SELECT g."day", p."title", g."total_min", g."average_visit", g."total_cust"
FROM (
  SELECT v."day", v."position", CAST(SUM(v."minutes") AS BIGINT) AS "total_min",
    AVG(v."minutes") AS "average_visit", COUNT(*) AS "total_cust"
  FROM (
    SELECT w."day", w."position", CAST(w."departed" - w."arrived" AS DOUBLE PRECISION) * 1440 AS "minutes"
    FROM (
      SELECT r."day", r."position", r."arrived",
        (SELECT FIRST 1 IIF(b."action" = 1, b."created", NULL) FROM "stats" b
          WHERE b."position" = r."position" AND b."created" > r."arrived" AND b."action" IN (0, 1)
          ORDER BY b."position", b."created") AS "departed"
      FROM (
        -- No range: whole days, selected through the index of the day. With a range set the action
        -- compared is -1, which no row has, so the index finds nothing at once.
        SELECT CAST(CAST(a."created" AS DATE) AS TIMESTAMP) AS "day", a."position", a."created" AS "arrived"
        FROM "stats" a
        WHERE a."position" IS NOT NULL
          AND a."action" = IIF(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') IS NULL
            AND RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_to') IS NULL, 0, -1)
        UNION ALL
        -- A range: the arrivals inside it, selected through the index of action and arrival time
        -- (action -1 again while no range is set).
        SELECT MAXVALUE(CAST(CAST(a."created" AS DATE) AS TIMESTAMP),
            COALESCE(CAST(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') AS TIMESTAMP),
              TIMESTAMP '0001-01-01 00:00:00')),
          a."position", a."created"
        FROM "stats" a
        WHERE a."position" IS NOT NULL
          AND a."action" = IIF(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') IS NULL
            AND RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_to') IS NULL, -1, 0)
          AND a."created" >= COALESCE(CAST(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') AS TIMESTAMP),
            TIMESTAMP '0001-01-01 00:00:00')
          AND a."created" <= COALESCE(CAST(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_to') AS TIMESTAMP),
            TIMESTAMP '9999-12-31 23:59:59')
      ) r
    ) w
    WHERE w."departed" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "stats" c
      WHERE c."position" IS NULL AND c."created" > w."arrived" AND c."created" < w."departed")
  ) v
  GROUP BY v."day", v."position"
) g
LEFT JOIN "positions" p ON p."aa" = g."position"
ORDER BY g."day", p."title", g."position";
