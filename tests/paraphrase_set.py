"""A labelled set for semantic embedders: memories of varied topics, each with
a question that asks for it in other words, and queries related to none."""

PARAPHRASES = [
    ("The Postgres connection pool was exhausted during the Monday traffic spike; raised "
     "max_connections and added PgBouncer.", "we ran out of database connections"),
    ("Billing API deploys moved to blue-green rollout so a bad release can be switched back "
     "instantly.", "how do we release the billing service without downtime"),
    ("Alice prefers dark mode and a large font in every editor she uses.",
     "what display settings does Alice like"),
    ("The nightly backup job silently failed for a week because the S3 bucket credentials "
     "expired.", "why didn't our backups work"),
    ("Unit tests in the payments module are flaky because they depend on the wall clock; freeze "
     "time with a fixture.", "tests in payments keep failing randomly"),
    ("We chose Rust for the ingestion service because of memory safety and predictable latency.",
     "why was the ingestion pipeline written in that language"),
    ("Customer churn rose after the price increase in March, mostly among small teams.",
     "why did we lose customers this spring"),
    ("The login page was slow because every request re-hashed the password with too many bcrypt "
     "rounds.", "signing in takes forever"),
    ("Kubernetes pods were evicted when the node ran out of disk from unrotated container logs.",
     "containers got kicked off the machine"),
    ("The team agreed to hold the retrospective every second Friday afternoon.",
     "when is the team's review meeting"),
    ("Search results were stale because the cache TTL was set to a whole day instead of five "
     "minutes.", "search shows outdated data"),
    ("Bob is allergic to peanuts, so the office snacks must be nut-free.",
     "food restrictions for a colleague"),
    ("The mobile app crashed on Android 14 when the camera permission was denied.",
     "phone application closes when the user refuses camera access"),
    ("Our CDN bill doubled after hot-linking of product images from third-party sites.",
     "why are content delivery costs so high"),
    ("Sarah's flight to Lisbon for the conference leaves on the 3rd of June.",
     "when does Sarah travel to Portugal"),
    ("The data warehouse query was slow because it scanned the full table without a partition "
     "filter.", "the analytics query takes ages"),
    ("Rotated the staging database password after it leaked in a CI log.",
     "credentials exposed in build output"),
    ("The React dashboard re-renders every second because of an unstable context value.",
     "the admin UI keeps redrawing itself"),
    ("Lucas wants code reviews done within one working day.", "how fast should pull requests be reviewed"),
    ("The ETL job now writes Parquet files partitioned by date to the lake.",
     "what format does the data pipeline output"),
    ("Our support SLA promises a first response within four hours for premium customers.",
     "how quickly must we answer paying clients"),
    ("The office moves to the new building on Rua Augusta in October.", "when are we changing workplace"),
    ("O cliente pediu relatórios mensais em PDF com o resumo das vendas.", "what reports does the client want"),
    ("Switched the queue from RabbitMQ to Kafka to replay events after outages.",
     "why did we change the message broker"),
    ("Image uploads over 10 MB are rejected by the gateway's body size limit.", "large pictures fail to upload"),
    ("The holiday party is at the Italian restaurant on December 18th.", "where is the end of year celebration"),
    ("GPU memory ran out when the batch size was raised to 64; 32 works.", "training crashes with out of memory"),
    ("Emma is vegetarian and does not eat fish either.", "dietary preferences of a teammate"),
]

UNRELATED = [
    "x", "the", "a", "zzzz qqqq", "asdf", "???", "123456", "qwerty uiop", "lorem ipsum dolor sit amet",
    "banana bread recipe", "how tall is mount everest", "best pizza toppings", "purple elephant dancing",
    "weather tomorrow in Oslo", "knitting patterns for a scarf", "what is the capital of Australia",
]
