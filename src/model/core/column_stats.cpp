// column_stats
