// Cleaning service client.
