namespace tf::cli {}
