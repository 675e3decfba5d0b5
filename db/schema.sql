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

-- A desk's events in time order (the statistics walk them desk by desk; the program's own events,
-- "position" NULL, come together at the start), the events of one kind in time order, and the day
-- of an event.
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
-- desk's next row that frees or closes it: a departure (1), a manual next call (2) or a switch-off
-- (4); a switch-on (3) leaves a visit going. It counts only when no other arrival of the desk and no
-- event of the program as a whole ("position" NULL: program start or end, service start or stop)
-- comes between, since the desks start anew at each of those; an arrival without such an end is
-- not a completed visit. position is the desk's title, or "(deleted desk N)" with its key N for a
-- desk deleted since; total_cust is the number of visits, total_min their summed length in minutes
-- (seconds kept until the sum, then rounded) and average_visit their mean length in minutes. Rows
-- come by day, then title.
--
-- The range of arrivals: the connection's context variables 'statsmanual_from' and 'statsmanual_to'
-- (namespace USER_SESSION, timestamps as text, both bounds included; one left unset is open). Set,
-- they select the visits that arrived in the range, and visit_date is the later of the day's 00:00
-- and the range's start, so a row lies within the range it sums. Unset, every visit counts and
-- visit_date is the day at 00:00. The statements run CREATE OR ALTER, so makedb --replace-view can
-- bring them to a database made earlier.
--
-- The procedure walks each desk's rows of the range once, in time order, through the index of desk
-- and time: one pass per desk, the first row after the range closing its last visit, and a look-up
-- of the next program event only when a visit reaches past the one found before.
SET TERM ^ ;

CREATE OR ALTER PROCEDURE "statsmanual_days"
RETURNS ("day" TIMESTAMP, "position" INTEGER, "total_min" BIGINT, "average_visit" DOUBLE PRECISION,
  "total_cust" BIGINT)
AS
  DECLARE ranged SMALLINT;
  DECLARE lo TIMESTAMP;
  DECLARE hi TIMESTAMP;
  DECLARE upto TIMESTAMP;
  DECLARE p INTEGER;
  DECLARE nextp INTEGER;
  DECLARE t TIMESTAMP;
  DECLARE act INTEGER;
  DECLARE arrived TIMESTAMP;
  DECLARE barrier TIMESTAMP;
  DECLARE dayend TIMESTAMP;
  DECLARE minutes DOUBLE PRECISION;
  DECLARE cnt BIGINT;
BEGIN
  ranged = IIF(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') IS NULL
    AND RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_to') IS NULL, 0, 1);
  lo = COALESCE(CAST(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_from') AS TIMESTAMP),
    TIMESTAMP '0001-01-01 00:00:00');
  hi = COALESCE(CAST(RDB$GET_CONTEXT('USER_SESSION', 'statsmanual_to') AS TIMESTAMP),
    TIMESTAMP '9999-12-31 23:59:59');
  IF (lo > hi) THEN EXIT;
  -- The desks in key order, each found by a seek of the index (NULL, the program's rows, left out).
  p = NULL;
  SELECT FIRST 1 s."position" FROM "stats" s WHERE s."position" >= -2147483647 ORDER BY s."position"
    INTO :p;
  WHILE (p IS NOT NULL) DO
  BEGIN
    "position" = p;
    "day" = NULL;
    arrived = NULL;
    barrier = NULL;
    dayend = NULL;
    cnt = 0;
    minutes = 0;
    -- The desk's first row after the range that could end a visit: the last one in the range may
    -- end there.
    upto = hi;
    SELECT FIRST 1 s."created" FROM "stats" s
      WHERE s."position" = :p AND s."created" > :hi AND s."action" IN (0, 1, 2, 4)
      ORDER BY s."position", s."created" INTO :upto;
    FOR SELECT s."created", s."action" FROM "stats" s
      WHERE s."position" = :p AND s."created" >= :lo AND s."created" <= :upto AND s."action" IN (0, 1, 2, 4)
      ORDER BY s."position", s."created"
      INTO :t, :act
    DO
    BEGIN
      IF (act = 0) THEN
        arrived = IIF(t <= hi, t, NULL);
      ELSE IF (arrived IS NOT NULL) THEN
      BEGIN
        -- barrier: the first program event after the arrival (or none), kept while later
        -- arrivals still come before it.
        IF (barrier IS NULL OR barrier <= arrived) THEN
        BEGIN
          barrier = TIMESTAMP '9999-12-31 23:59:59';
          SELECT FIRST 1 c."created" FROM "stats" c WHERE c."position" IS NULL AND c."created" > :arrived
            ORDER BY c."position", c."created" INTO :barrier;
        END
        IF (barrier >= t) THEN
        BEGIN
          -- A visit of a later day than the one being summed: that day's row is complete.
          IF (dayend IS NULL OR arrived >= dayend) THEN
          BEGIN
            IF (cnt > 0) THEN
            BEGIN
              "total_min" = CAST(minutes AS BIGINT);
              "average_visit" = minutes / cnt;
              "total_cust" = cnt;
              SUSPEND;
            END
            "day" = CAST(CAST(arrived AS DATE) AS TIMESTAMP);
            dayend = DATEADD(1 DAY TO "day");
            IF (ranged = 1 AND "day" < lo) THEN "day" = lo;
            cnt = 0;
            minutes = 0;
          END
          cnt = cnt + 1;
          minutes = minutes + CAST(DATEDIFF(MILLISECOND FROM arrived TO t) AS DOUBLE PRECISION) / 60000;
        END
        arrived = NULL;
      END
    END
    IF (cnt > 0) THEN
    BEGIN
      "total_min" = CAST(minutes AS BIGINT);
      "average_visit" = minutes / cnt;
      "total_cust" = cnt;
      SUSPEND;
    END
    nextp = NULL;
    SELECT FIRST 1 s."position" FROM "stats" s WHERE s."position" >= :p + 1 ORDER BY s."position"
      INTO :nextp;
    p = nextp;
  END
END^

SET TERM ; ^

CREATE OR ALTER VIEW "statsmanual" ("visit_date", "position", "total_min", "average_visit", "total_cust") AS
SELECT g."day", COALESCE(p."title", '(deleted desk ' || g."position" || ')'), g."total_min",
  g."average_visit", g."total_cust"
FROM "statsmanual_days" g
LEFT JOIN "positions" p ON p."aa" = g."position"
ORDER BY g."day", p."title", g."position";
