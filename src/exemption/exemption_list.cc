namespace tf::exemption {}
