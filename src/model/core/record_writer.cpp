// record_writer
